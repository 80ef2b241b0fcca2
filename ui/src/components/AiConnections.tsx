// The AI connections screen: a section of the settings and, from the assistant panel, a dialog of
// its own. Connections live in the settings; their keys only in the keychain (`ai_set_key`).
import { useEffect, useId, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { connectionValid, nameAfterPresetChange, newId, PLAIN_HTTP_WARNING, plainRemoteHttp, PRESETS, presetOf, type Preset } from "../lib/aiConnections";
import { keychainLabel } from "../lib/platform";
import { uiStore, useUi } from "../lib/store";
import "./assistant.css";
import type { AiConnection, Settings } from "../lib/types";
import { ModalDialog } from "./ModalDialog";

interface Draft {
  conn: AiConnection;
  preset: Preset;
  key: string;
  models: string[];
  status: { text: string; good: boolean } | null;
  checking: boolean;
  isNew: boolean;
}

async function saveConnections(connections: AiConnection[], active: string | null) {
  const current = uiStore.getState().settings as Settings;
  await commandClient.saveSettings({ ...current, aiConnections: connections, aiActive: active });
  await uiStore.getState().reloadSettings();
}

function Editor({ draft, setDraft, stored, onDone }: { draft: Draft; setDraft: (d: Draft) => void; stored: boolean; onDone: () => void }) {
  const id = useId();
  const c = draft.conn;
  const set = (patch: Partial<AiConnection>) => setDraft({ ...draft, conn: { ...c, ...patch } });
  const valid = connectionValid(c);
  const typedKey = () => (draft.key.trim() === "" ? null : draft.key);

  const check = async (what: "models" | "test") => {
    setDraft({ ...draft, checking: true, status: null });
    try {
      if (what === "models") {
        const models = ((await commandClient.aiListModels(c, typedKey())) as string[]) ?? [];
        setDraft({
          ...draft,
          models,
          checking: false,
          status: { good: true, text: models.length ? `${models.length} models available. Pick one from the Model list.` : "The service listed no models." },
        });
      } else {
        const answer = (await commandClient.aiTest(c, typedKey())) as string;
        setDraft({ ...draft, checking: false, status: { good: true, text: answer } });
      }
    } catch (e) {
      setDraft({ ...draft, checking: false, status: { good: false, text: errorText(e) } });
    }
  };

  const save = async () => {
    if (!valid) return;
    const s = uiStore.getState();
    const conn: AiConnection = { ...c, name: c.name.trim(), baseUrl: c.baseUrl.trim(), model: c.model.trim() };
    try {
      if (draft.key !== "") await commandClient.aiSetKey(conn.id, draft.key.trim() === "" ? null : draft.key);
      const list = s.settings?.aiConnections ?? [];
      const next = list.some((x) => x.id === conn.id) ? list.map((x) => (x.id === conn.id ? conn : x)) : [...list, conn];
      await saveConnections(next, s.settings?.aiActive ?? conn.id);
      s.toast("success", `Saved ${conn.name}`);
      onDone();
    } catch (e) {
      s.toast("error", errorText(e));
    }
  };

  return (
    <div className="ai-editor" data-ai-editor>
      <div className="settings-grid">
        <div className="ff">
          <label htmlFor={`${id}-service`}>Service</label>
          <select
            id={`${id}-service`}
            value={draft.preset.label}
            onChange={(e) => {
              const next = PRESETS.find((p) => p.label === e.target.value) ?? draft.preset;
              setDraft({
                ...draft,
                preset: next,
                models: [],
                status: null,
                conn: { ...c, provider: next.provider, baseUrl: next.baseUrl, model: next.model, name: nameAfterPresetChange(c.name, draft.preset, next) },
              });
            }}
          >
            {PRESETS.map((p) => (
              <option key={p.label} value={p.label}>
                {p.label}
              </option>
            ))}
          </select>
        </div>
        <div className="ff">
          <label htmlFor={`${id}-name`}>Name</label>
          <input id={`${id}-name`} value={c.name} onChange={(e) => set({ name: e.target.value })} />
        </div>
        <div className="ff wide">
          <label htmlFor={`${id}-base`}>Base URL</label>
          <input id={`${id}-base`} className="mono" value={c.baseUrl} spellCheck={false} onChange={(e) => set({ baseUrl: e.target.value })} />
          {plainRemoteHttp(c.baseUrl) && (
            <span className="ai-warning" role="alert" data-ai-plain-http>
              {PLAIN_HTTP_WARNING}
            </span>
          )}
        </div>
        <div className="ff wide">
          <label htmlFor={`${id}-key`}>{draft.preset.needsKey ? "API key" : "API key (optional)"}</label>
          <input
            id={`${id}-key`}
            type="password"
            autoComplete="off"
            value={draft.key}
            placeholder={stored ? "Saved in keychain (type to replace)" : draft.preset.hint}
            onChange={(e) => setDraft({ ...draft, key: e.target.value })}
          />
        </div>
        <div className="ff wide">
          <label htmlFor={`${id}-model`}>Model</label>
          <div className="row">
            <input
              id={`${id}-model`}
              className="mono"
              list={`${id}-models`}
              value={c.model}
              spellCheck={false}
              placeholder="Load models or type a model name"
              onChange={(e) => set({ model: e.target.value })}
            />
            <datalist id={`${id}-models`}>
              {draft.models.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
            <button type="button" className="btn" disabled={draft.checking || c.baseUrl.trim() === ""} onClick={() => void check("models")}>
              Load models
            </button>
          </div>
        </div>
      </div>
      {draft.status && (
        <div className={`ai-status ${draft.status.good ? "good" : "bad"}`} role="status" data-ai-status>
          {draft.status.text}
        </div>
      )}
      <div className="ai-editor-actions">
        <button type="button" className="btn" disabled={draft.checking || !valid} onClick={() => void check("test")}>
          {draft.checking ? "Checking…" : "Test"}
        </button>
        <span className="spacer" />
        <button type="button" className="btn" onClick={onDone}>
          Cancel
        </button>
        <button type="button" className="btn primary" disabled={!valid} onClick={() => void save()}>
          Save connection
        </button>
      </div>
    </div>
  );
}

export function AiConnectionsSection() {
  const settings = useUi((s) => s.settings);
  const connections = settings?.aiConnections ?? [];
  const [keys, setKeys] = useState<string[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);
  const inUse = connections.find((c) => c.id === settings?.aiActive)?.id ?? connections[0]?.id;
  const listed = JSON.stringify(connections.map((c) => c.id));

  const loadKeys = () => {
    (commandClient.aiKeysPresent() as Promise<string[]>).then(
      (k) => setKeys(k ?? []),
      () => setKeys([]),
    );
  };
  useEffect(loadKeys, [listed]);

  const edit = (conn: AiConnection | null) => {
    if (conn) {
      setDraft({ conn, preset: presetOf(conn), key: "", models: [], status: null, checking: false, isNew: false });
    } else {
      const p = PRESETS[0];
      setDraft({ conn: { id: newId(), name: p.label, provider: p.provider, baseUrl: p.baseUrl, model: p.model }, preset: p, key: "", models: [], status: null, checking: false, isNew: true });
    }
  };

  const remove = async (conn: AiConnection) => {
    const s = uiStore.getState();
    const ok = await s.showDialog<boolean>({
      kind: "confirm",
      title: "Remove AI connection",
      message: `Remove “${conn.name}” and delete its API key from this computer?`,
      confirmLabel: "Remove",
      danger: true,
    });
    if (!ok) return;
    try {
      await commandClient.aiSetKey(conn.id, null);
      const rest = connections.filter((c) => c.id !== conn.id);
      const active = s.settings?.aiActive === conn.id ? rest[0]?.id ?? null : s.settings?.aiActive ?? null;
      await saveConnections(rest, active);
    } catch (e) {
      s.toast("error", errorText(e));
    }
  };

  return (
    <div className="ai-connections" data-ai-connections>
      <p className="muted">Used by the AI Assistant tab. API keys are stored in {keychainLabel()}, never in settings files.</p>
      {connections.length > 0 && (
        <ul className="ai-connection-list">
          {connections.map((c) => {
            const hasKey = keys.includes(c.id);
            return (
              <li key={c.id} className="ai-connection-row" data-ai-connection={c.id}>
                <div className="ai-connection-text">
                  <span className="ai-connection-name">
                    {c.name}
                    {c.id === inUse && <span className="ai-badge">In use</span>}
                  </span>
                  <span className="ai-connection-model mono">{c.model || "no model chosen"}</span>
                </div>
                <span className={`ai-key ${hasKey ? "saved" : ""}`}>{hasKey ? "Key saved" : presetOf(c).needsKey ? "No key" : ""}</span>
                <button type="button" className="btn small" onClick={() => edit(c)}>
                  Edit
                </button>
                <button type="button" className="btn small danger-text" title={`Remove ${c.name}`} aria-label={`Remove ${c.name}`} onClick={() => void remove(c)}>
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {draft ? (
        <Editor
          draft={draft}
          setDraft={setDraft}
          stored={keys.includes(draft.conn.id)}
          onDone={() => {
            setDraft(null);
            loadKeys();
          }}
        />
      ) : (
        <button type="button" className="btn" onClick={() => edit(null)}>
          Add AI connection
        </button>
      )}
    </div>
  );
}

export function AiConnectionsDialog() {
  const close = () => uiStore.getState().setAiSettingsOpen(false);
  return (
    <ModalDialog
      title="AI connections"
      width={640}
      onClose={close}
      footer={
        <button type="button" className="btn primary" onClick={close}>
          Done
        </button>
      }
    >
      <AiConnectionsSection />
    </ModalDialog>
  );
}
