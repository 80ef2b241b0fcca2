// "Messages": the conversation of the signed-in user with the department's administrators. Open,
// it loads the inbox and marks what arrives as read; Ctrl+Enter (Command+Enter) sends.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { timeText } from "../lib/files";
import { composePlaceholder, isOwnMessage, messageMeta } from "../lib/org";
import { uiStore, useUi } from "../lib/store";
import "./org.css";

export function MessagesPanel() {
  const org = useUi((s) => s.org);
  const inbox = useUi((s) => s.inbox);
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const count = inbox.messages.length;

  useEffect(() => {
    void uiStore.getState().loadInbox();
  }, []);
  useEffect(() => {
    if (inbox.unread > 0) void uiStore.getState().markInboxRead();
  }, [inbox.unread]);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count]);

  const send = async () => {
    if (sending || !text.trim()) return;
    setSending(true);
    const sent = await uiStore.getState().sendMessage(text);
    setSending(false);
    if (sent) setText("");
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void send();
    }
  };

  return (
    <div className="messages-panel">
      <div className="messages-head">Messages with your department admins</div>
      <div className="messages-list" ref={list} data-messages>
        {count === 0 ? (
          <p className="messages-empty">No messages yet. Your department admins can write to you here, and you can write to them.</p>
        ) : (
          inbox.messages.map((m) => (
            <div key={m.id} className={`message ${isOwnMessage(m, org) ? "mine" : ""}`} data-message-id={m.id}>
              <div className="bubble">{m.body}</div>
              <div className="meta">{messageMeta(m, org, timeText(m.at))}</div>
            </div>
          ))
        )}
      </div>
      <div className="messages-compose">
        <textarea
          rows={2}
          aria-label="Message"
          placeholder={composePlaceholder(org)}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
        <button type="button" className="btn primary" disabled={sending || !text.trim()} onClick={() => void send()}>
          Send
        </button>
      </div>
    </div>
  );
}
