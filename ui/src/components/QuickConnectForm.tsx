// The toolbar's quick connect: protocol, host (or a URL), user name, password and port.
import { useState, type FormEvent } from "react";
import { useUi } from "../lib/store";
import { DEFAULT_PORTS } from "../lib/siteForm";
import { portDigits, QUICK_PROTOCOLS, quickConnectProfile } from "../lib/quickConnect";
import type { Protocol } from "../lib/types";

export function QuickConnectForm() {
  const [protocol, setProtocol] = useState<Protocol>("sftp");
  const [host, setHost] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [port, setPort] = useState("");
  const connecting = useUi((s) => s.tabs.find((t) => t.id === s.activeTabId)?.status === "connecting");
  const quickConnect = useUi((s) => s.quickConnect);
  const toast = useUi((s) => s.toast);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const r = quickConnectProfile({ protocol, host, username, password, port });
    if ("error" in r) {
      toast("error", r.error);
      return;
    }
    setPassword("");
    void quickConnect(r.profile, r.password);
  };

  return (
    <form className="quick-connect" onSubmit={submit} aria-label="Quick connect">
      <select aria-label="Protocol" value={protocol} onChange={(e) => setProtocol(e.target.value as Protocol)}>
        {QUICK_PROTOCOLS.map((p) => (
          <option key={p.value} value={p.value}>
            {p.label}
          </option>
        ))}
      </select>
      <input className="qc-host" type="text" placeholder="Host" aria-label="Host" value={host} onChange={(e) => setHost(e.target.value)} spellCheck={false} />
      <input className="qc-user" type="text" placeholder="Username" aria-label="Username" value={username} onChange={(e) => setUsername(e.target.value)} spellCheck={false} />
      <input className="qc-pass" type="password" placeholder="Password" aria-label="Password" value={password} onChange={(e) => setPassword(e.target.value)} />
      <input
        className="qc-port"
        type="text"
        inputMode="numeric"
        placeholder={String(DEFAULT_PORTS[protocol])}
        aria-label="Port"
        value={port}
        onChange={(e) => setPort(portDigits(e.target.value))}
      />
      <button type="submit" className="btn primary" disabled={connecting}>
        Quickconnect
      </button>
    </form>
  );
}
