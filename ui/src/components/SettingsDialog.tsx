// The Settings dialog: a working copy of the stored settings, saved whole.
import { useEffect, useState, type ReactNode } from "react";
import { setWindowTheme } from "../bridge";
import { commandClient, errorText, has } from "../lib/commands";
import { clampNumber } from "../lib/numbers";
import { remoteAccessSaved } from "../lib/org";
import { isPhoneLayout } from "../lib/platform";
import { uiStore, useUi } from "../lib/store";
import { applyTheme } from "../lib/theme";
import type { AppInfo, ConflictPolicy, KnownHost, Settings, Theme } from "../lib/types";
import { ModalDialog } from "./ModalDialog";
import { hasOrgSection, OrgSection, RemoteAccessSection } from "./OrgSettings";
import { SiteSyncSection } from "./SiteSyncSection";
import { UpdateSection } from "./UpdateSection";
import { AiConnectionsSection } from "./AiConnections";

const THEMES: { value: Theme; label: string }[] = [
  { value: "system", label: "Match system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

const POLICIES: { value: ConflictPolicy; label: string }[] = [
  { value: "ask", label: "Ask me" },
  { value: "overwrite", label: "Overwrite" },
  { value: "overwrite_if_newer", label: "Overwrite if newer" },
  { value: "rename", label: "Keep both (rename)" },
  { value: "skip", label: "Skip" },
];

const HOURS = Array.from({ length: 24 }, (_, h) => ({ value: h, label: `${String(h).padStart(2, "0")}:00` }));

/** What Save sends: the working copy, with the members other sections save on their own taken from the store. */
export function settingsToSave(work: Settings, current: Settings | null): Settings {
  const from = current ?? work;
  return { ...work, aiConnections: from.aiConnections, aiActive: from.aiActive, orgServerUrl: from.orgServerUrl };
}

export function applyWindowTheme(theme: Theme | undefined): void {
  applyTheme(theme);
  setWindowTheme(theme ?? "system");
}

export function knownHostTime(addedAt: number | null | undefined): string {
  if (addedAt === null || addedAt === undefined) return "";
  return new Date(addedAt * 1000).toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
}

function NumberField({ id, label, min, max, value, note, onChange }: { id: string; label: string; min: number; max: number; value: number; note?: string; onChange: (n: number) => void }) {
  const [text, setText] = useState(String(value));
  const [editing, setEditing] = useState(false);
  return (
    <div className="ff">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="number"
        min={min}
        max={max}
        value={editing ? text : String(value)}
        onFocus={() => {
          setText(String(value));
          setEditing(true);
        }}
        onBlur={() => setEditing(false)}
        onChange={(e) => {
          setText(e.target.value);
          onChange(clampNumber(e.target.value, min, max));
        }}
      />
      {note && <span className="note">{note}</span>}
    </div>
  );
}

function HourSelect({ label, value, onChange }: { label: string; value: number; onChange: (hour: number) => void }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(Number(e.target.value))}>
      {HOURS.map((h) => (
        <option key={h.value} value={h.value}>
          {h.label}
        </option>
      ))}
    </select>
  );
}

function CheckField({ checked, label, onChange }: { checked: boolean; label: string; onChange: (v: boolean) => void }) {
  return (
    <label className="check wide">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function SettingsDialog() {
  const stored = useUi((s) => s.settings);
  const signedIn = useUi((s) => !!s.org?.signed_in);
  const close = () => uiStore.getState().setSettingsOpen(false);
  const [work, setWork] = useState<Settings | null>(stored);
  const [hosts, setHosts] = useState<KnownHost[]>([]);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [saving, setSaving] = useState(false);
  const hasKnownHosts = has("list_known_hosts");

  const loadHosts = () => {
    if (!hasKnownHosts) return;
    (commandClient.listKnownHosts() as Promise<KnownHost[]>).then(
      (h) => setHosts(h ?? []),
      () => undefined,
    );
  };

  useEffect(() => {
    loadHosts();
    (commandClient.appInfo() as Promise<AppInfo>).then(setInfo, () => undefined);
    return () => applyWindowTheme(uiStore.getState().settings?.theme);
    // Loaded once when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!work && stored) setWork(stored);
  }, [stored, work]);

  useEffect(() => {
    if (work) applyWindowTheme(work.theme);
  }, [work?.theme]);

  const set = (patch: Partial<Settings>) => setWork((w) => (w ? { ...w, ...patch } : w));

  const save = async () => {
    if (!work) return;
    setSaving(true);
    try {
      await commandClient.saveSettings(settingsToSave(work, uiStore.getState().settings));
      await uiStore.getState().reloadSettings();
      close();
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const forget = async (h: KnownHost) => {
    try {
      await commandClient.forgetHost(h.host, h.port);
      loadHosts();
    } catch {
      // The table stays as it was.
    }
  };

  const footer = (
    <>
      <button type="button" className="btn" onClick={close}>
        Cancel
      </button>
      <button type="button" className="btn primary" disabled={!work || saving} onClick={() => void save()}>
        Save
      </button>
    </>
  );

  return (
    <ModalDialog title="Settings" width={640} onClose={close} footer={footer}>
      {work && (
        <div className="settings-body">
          {hasOrgSection() && (
            <Section title="Organisation">
              <OrgSection />
            </Section>
          )}

          <Section title="Appearance">
            <div className="settings-grid">
              <div className="ff">
                <label htmlFor="st-theme">Theme</label>
                <select id="st-theme" data-autofocus value={work.theme} onChange={(e) => set({ theme: e.target.value as Theme })}>
                  {THEMES.map((t) => (
                    <option key={t.value} value={t.value}>
                      {t.label}
                    </option>
                  ))}
                </select>
              </div>
            </div>
          </Section>

          <Section title="Transfers">
            <div className="settings-grid">
              <NumberField id="st-max" label="Simultaneous transfers" min={1} max={100} value={work.maxConcurrent} note="Across all servers." onChange={(n) => set({ maxConcurrent: n })} />
              <NumberField
                id="st-per-server"
                label="Per server"
                min={1}
                max={100}
                value={work.maxPerServer}
                note="Each transfer opens its own connection. Many servers cap connections per user."
                onChange={(n) => set({ maxPerServer: n })}
              />
              <NumberField id="st-attempts" label="Attempts before giving up" min={1} max={20} value={work.maxAttempts} note="Retries wait longer each time." onChange={(n) => set({ maxAttempts: n })} />
              <NumberField id="st-timeout" label="Connection timeout (seconds)" min={3} max={120} value={work.connectTimeoutSecs} onChange={(n) => set({ connectTimeoutSecs: n })} />
              <div className="ff wide">
                <label htmlFor="st-conflict">When a file already exists</label>
                <select id="st-conflict" value={work.defaultConflictPolicy} onChange={(e) => set({ defaultConflictPolicy: e.target.value as ConflictPolicy })}>
                  {POLICIES.map((p) => (
                    <option key={p.value} value={p.value}>
                      {p.label}
                    </option>
                  ))}
                </select>
              </div>
              <div className="ff wide">
                <span className="label">Integrity</span>
                <label className="check">
                  <input type="checkbox" checked={work.verifyByDefault} onChange={(e) => set({ verifyByDefault: e.target.checked })} />
                  Verify every transfer with SHA-256
                </label>
                <span className="note">Reads the file back from the destination after transfer. Slower, but proves the copy is identical.</span>
              </div>
              <CheckField checked={work.showHidden} label="Show hidden files by default" onChange={(v) => set({ showHidden: v })} />
              <NumberField
                id="st-up"
                label="Upload speed limit (KB/s)"
                min={0}
                max={10_000_000}
                value={work.uploadLimitKbps}
                note="0 = no limit. Shared by all uploads."
                onChange={(n) => set({ uploadLimitKbps: n })}
              />
              <NumberField
                id="st-down"
                label="Download speed limit (KB/s)"
                min={0}
                max={10_000_000}
                value={work.downloadLimitKbps}
                note="0 = no limit. Copies between sites count against both."
                onChange={(n) => set({ downloadLimitKbps: n })}
              />
              <div className="ff wide">
                <label htmlFor="st-when">When to limit</label>
                <div className="hours">
                  <select
                    id="st-when"
                    value={work.limitSchedule ? "hours" : "all"}
                    onChange={(e) => set({ limitSchedule: e.target.value === "hours" ? { fromHour: 8, toHour: 18 } : null })}
                  >
                    <option value="all">All day</option>
                    <option value="hours">Only between…</option>
                  </select>
                  {work.limitSchedule && (
                    <>
                      <HourSelect label="Limit from" value={work.limitSchedule.fromHour} onChange={(h) => set({ limitSchedule: { ...work.limitSchedule!, fromHour: h } })} />
                      <span>and</span>
                      <HourSelect label="Limit until" value={work.limitSchedule.toHour} onChange={(h) => set({ limitSchedule: { ...work.limitSchedule!, toHour: h } })} />
                    </>
                  )}
                </div>
                <span className="note">
                  Outside these hours transfers run at full speed, for example limit during the working day and go flat out at night.
                </span>
              </div>
              <CheckField checked={work.notify} label="Notify me when transfers finish or fail" onChange={(v) => set({ notify: v })} />
              <CheckField checked={work.hoverPreview} label="Preview images and videos when the mouse rests on them" onChange={(v) => set({ hoverPreview: v })} />
            </div>
          </Section>

          {has("update_status", "update_check_now") && (
            <Section title="Updates">
              <UpdateSection autoUpdate={work.autoUpdate} onChange={(v) => set({ autoUpdate: v })} />
            </Section>
          )}

          {has("site_sync_has_passphrase", "site_sync_set_passphrase", "site_sync_now") && (
            <Section title="Sync sites between devices">
              <SiteSyncSection value={work.siteSync} onChange={(v) => set({ siteSync: v })} />
            </Section>
          )}

          {signedIn && !isPhoneLayout() && (
            <Section title="Remote access to this computer">
              <RemoteAccessSection
                value={work.remoteAccess}
                saved={remoteAccessSaved(work.remoteAccess, stored?.remoteAccess)}
                onChange={(remoteAccess) => set({ remoteAccess })}
              />
            </Section>
          )}

          {!signedIn && has("ai_keys_present", "ai_set_key") && (
            <Section title="AI connections">
              <AiConnectionsSection />
            </Section>
          )}

          {hasKnownHosts && (
            <Section title="Known hosts">
              {hosts.length === 0 ? (
                <p className="muted">No trusted SFTP host keys yet.</p>
              ) : (
                <table className="known-hosts">
                  <colgroup>
                    <col style={{ width: "26%" }} />
                    <col />
                    <col style={{ width: 170 }} />
                    <col style={{ width: 84 }} />
                  </colgroup>
                  <thead>
                    <tr>
                      <th>Host</th>
                      <th>Key</th>
                      <th>Trusted</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {hosts.map((h) => (
                      <tr key={`${h.host}:${h.port}:${h.algorithm}`}>
                        <td title={`${h.host}:${h.port}`}>
                          {h.host}:{h.port}
                        </td>
                        <td className="key" title={h.fingerprint}>
                          {h.algorithm} {h.fingerprint}
                        </td>
                        <td>{knownHostTime(h.added_at)}</td>
                        <td>
                          <button type="button" className="btn small" onClick={() => void forget(h)}>
                            Forget
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Section>
          )}

          {info && (
            <div className="info-line" data-info-line>
              JYR Transfer {info.version} · {info.platform} · data in {info.data_dir}
            </div>
          )}
        </div>
      )}
    </ModalDialog>
  );
}
