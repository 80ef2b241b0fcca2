// The AI assistant panel (bottom tab "AI Assistant"): the connection in use, the conversation
// with its activity lines and proposals, and the question field. What the model writes is shown
// as text: markup in a reply stays visible as the characters it is made of.
import { useEffect, useRef, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { activeChoice, assistantStore, connectionChoices, useAssistant, type Item, type Proposal } from "../lib/assistant";
import { diffText } from "../lib/proposalDiff";
import { uiStore, useUi } from "../lib/store";
import "./assistant.css";

const assistant = () => assistantStore(uiStore);

const HINT = "Try: “Why did my last upload fail?”, “Download every .log file in this server folder to my Desktop”, or “Fix the typo in index.html”.";

function ProposalView({ n, proposal }: { n: number; proposal: Proposal }) {
  const store = assistant();
  const shown = proposal.details.slice(0, 20);
  const more = proposal.details.length - shown.length;
  return (
    <div className={`ai-proposal ${proposal.status}`} data-ai-proposal={proposal.status}>
      <div className="ai-proposal-title">{proposal.title}</div>
      {shown.map((d, i) => (
        <div key={i} className="ai-proposal-detail">
          {d}
        </div>
      ))}
      {more > 0 && <div className="ai-proposal-detail">and {more} more</div>}
      {proposal.diff && (
        <pre className="ai-diff" data-ai-diff>
          {proposal.diff.map((l, i) => (
            <div key={i} className={`ai-diff-line ${l.kind}`}>
              {diffText(l)}
            </div>
          ))}
        </pre>
      )}
      {proposal.status === "pending" ? (
        <div className="ai-proposal-actions">
          <button type="button" className="btn primary small" onClick={() => store.getState().decide(n, true)}>
            Approve
          </button>
          <button type="button" className="btn small" onClick={() => store.getState().decide(n, false)}>
            Decline
          </button>
        </div>
      ) : (
        <div className="ai-proposal-result" data-ai-result>
          {proposal.status === "approved" ? `Approved. ${proposal.result}` : proposal.status === "declined" ? "Declined." : `Failed: ${proposal.result}`}
        </div>
      )}
    </div>
  );
}

function ItemView({ item }: { item: Item }) {
  switch (item.kind) {
    case "user":
      return <div className="ai-item ai-user" data-ai-item="user">{item.text}</div>;
    case "assistant":
      return <div className="ai-item ai-assistant" data-ai-item="assistant">{item.text}</div>;
    case "notice":
      return <div className="ai-item ai-notice" data-ai-item="notice">{item.text}</div>;
    case "activity":
      return (
        <div className={`ai-item ai-activity ${item.error ? "error" : ""}`} data-ai-item="activity">
          {item.text}
        </div>
      );
    case "proposal":
      return <ProposalView n={item.n} proposal={item.proposal} />;
  }
}

export function AssistantPanel() {
  const store = assistant();
  const settings = useUi((s) => s.settings);
  const org = useUi((s) => s.org);
  const items = useAssistant(store, (s) => s.items);
  const busy = useAssistant(store, (s) => s.busy);
  const [text, setText] = useState("");
  const log = useRef<HTMLDivElement>(null);
  const { choices, managed } = connectionChoices({ settings, org });
  const active = activeChoice({ settings, org });

  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [items, busy]);

  if (choices.length === 0) {
    return (
      <div className="ai-panel ai-empty" data-ai-panel>
        {managed ? (
          <p>Your organisation has not set up an AI assistant yet. Your admin can add one in JYR Admin.</p>
        ) : (
          <>
            <p>
              Connect an AI to ask questions about your files and transfers. Claude, OpenAI, Gemini, OpenRouter, Mistral, Groq, DeepSeek, xAI, and
              local models through Ollama or LM Studio are supported.
            </p>
            <button type="button" className="btn primary" onClick={() => uiStore.getState().setAiSettingsOpen(true)}>
              Add an AI connection
            </button>
          </>
        )}
      </div>
    );
  }

  const pick = async (id: string) => {
    const current = uiStore.getState().settings;
    if (!current) return;
    try {
      await commandClient.saveSettings({ ...current, aiActive: id });
      await uiStore.getState().reloadSettings();
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    }
  };

  const send = () => {
    const question = text;
    if (question.trim() === "" || busy) return;
    setText("");
    void store.getState().send(question);
  };

  return (
    <div className="ai-panel" data-ai-panel>
      <div className="ai-head">
        <select aria-label="AI connection" value={active?.id ?? ""} onChange={(e) => void pick(e.target.value)}>
          {choices.map((c) => (
            <option key={c.id} value={c.id}>
              {`${c.name} · ${c.model || "no model"}`}
            </option>
          ))}
        </select>
        <span className="ai-disclosure">File names, file contents it reads, and log lines are sent to this AI service. Changes need your approval.</span>
        {!managed && (
          <button type="button" className="btn small" onClick={() => uiStore.getState().setAiSettingsOpen(true)}>
            Manage
          </button>
        )}
        <button type="button" className="btn small" disabled={items.length === 0 && !busy} onClick={() => store.getState().reset()}>
          New chat
        </button>
      </div>
      <div className="ai-log" ref={log} data-ai-log>
        {items.length === 0 && !busy && <div className="ai-hint">{HINT}</div>}
        {items.map((it) => (
          <ItemView key={it.n} item={it} />
        ))}
        {busy && (
          <div className="ai-busy" aria-label="Working" data-ai-busy>
            <span />
            <span />
            <span />
          </div>
        )}
      </div>
      <div className="ai-input">
        <textarea
          rows={2}
          placeholder="Ask about your files, transfers or errors…"
          aria-label="Ask the assistant"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {busy ? (
          <button type="button" className="btn" onClick={() => store.getState().stop()}>
            Stop
          </button>
        ) : (
          <button type="button" className="btn primary" disabled={text.trim() === ""} onClick={send}>
            Send
          </button>
        )}
      </div>
    </div>
  );
}
