// "Permissions of …": the read, write and run boxes of owner, group and everyone else, the mode
// as a number, the scope inside folders, and numeric owner and group ids.
import { useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import type { Entry } from "../lib/files";
import { bitOf, folderMode, idValue, octal, startMode, typedMode } from "../lib/toolRules";
import { uiStore, useUi } from "../lib/store";
import { paneOwner, type Side } from "../lib/transfers";
import { closeTool } from "../lib/tools";
import { ModalDialog } from "./ModalDialog";

const ROWS = ["Owner", "Group", "Everyone else"];
const COLS = ["Read", "Write", "Run / open"];
const SCOPES: { value: string; label: string }[] = [
  { value: "selected", label: "Only the selected items" },
  { value: "all", label: "Also everything inside" },
  { value: "files_only", label: "Also files inside (not folders)" },
  { value: "folders_only", label: "Also folders inside (not files)" },
];

export function PermissionsDialog({ tabId, side, entries }: { tabId: string; side: Side; entries: Entry[] }) {
  const tab = useUi((s) => s.tabs.find((t) => t.id === tabId));
  const tabs = useUi((s) => s.tabs);
  const [mode, setMode] = useState(() => startMode(entries));
  const [number, setNumber] = useState(() => octal(startMode(entries)));
  const [scope, setScope] = useState("selected");
  const [uid, setUid] = useState("");
  const [gid, setGid] = useState("");
  const [busy, setBusy] = useState(false);
  const owner = tab ? paneOwner(tabs, tab, side) : null;
  const anyDir = entries.some((e) => e.kind === "dir");
  const differ = entries.some((e) => e.permissions !== entries[0]?.permissions);
  const title = entries.length === 1 ? `Permissions of ${entries[0].name}` : `Permissions of ${entries.length} items`;
  const close = () => closeTool(uiStore);
  const setBoth = (m: number) => {
    setMode(m);
    setNumber(octal(m));
  };

  const change = async () => {
    const s = uiStore.getState();
    const u = idValue(uid);
    const g = idValue(gid);
    if (u === undefined || g === undefined) return s.toast("error", "Owner and group must be numbers (user and group IDs).");
    const targets = entries.map((e) => e.path);
    const apply = anyDir ? scope : "selected";
    setBusy(true);
    try {
      const n = Number(
        owner?.remote
          ? await commandClient.remoteSetAttrs(owner.sessionId, targets, mode, folderMode(mode), u, g, apply)
          : await commandClient.localSetAttrs(targets, mode, folderMode(mode), u, g, apply),
      );
      s.toast("success", `Changed ${n} ${n === 1 ? "item" : "items"}.`);
      void s.refresh(tabId, side);
      close();
    } catch (e) {
      s.toast("error", errorText(e));
      setBusy(false);
    }
  };

  const first = entries[0];
  return (
    <ModalDialog
      title={title}
      width={480}
      onClose={close}
      footer={
        <>
          <button type="button" className="btn" onClick={close}>
            Cancel
          </button>
          <button type="button" className="btn primary" disabled={busy || (owner?.remote && !owner.sessionId)} onClick={() => void change()}>
            {busy ? "Changing…" : "Change"}
          </button>
        </>
      }
    >
      <div className="perm-dialog">
        {differ && <p className="warn-box">The selected items have different permissions; these start from the first one.</p>}
        <table className="perm-grid">
          <thead>
            <tr>
              <th />
              {COLS.map((c) => (
                <th key={c}>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {ROWS.map((r, ri) => (
              <tr key={r}>
                <th scope="row">{r}</th>
                {COLS.map((c, ci) => {
                  const bit = bitOf(ri, ci);
                  return (
                    <td key={c}>
                      <input type="checkbox" aria-label={`${r}: ${c}`} checked={(mode & bit) !== 0} onChange={(e) => setBoth(e.target.checked ? mode | bit : mode & ~bit)} />
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
        <div className="field perm-number">
          <label htmlFor="perm-number">Number</label>
          <input
            id="perm-number"
            type="text"
            inputMode="numeric"
            value={number}
            onChange={(e) => {
              const t = typedMode(e.target.value);
              setNumber(t.text);
              if (t.mode !== null) setMode(t.mode);
            }}
          />
          <span className="note">Common: 644 for files, 755 for folders and scripts, 600 for private files.</span>
        </div>
        {anyDir && (
          <fieldset className="perm-scope">
            <legend>Folders</legend>
            {SCOPES.map((o) => (
              <label key={o.value} className="check">
                <input type="radio" name="perm-scope" value={o.value} checked={scope === o.value} onChange={() => setScope(o.value)} />
                {o.label}
              </label>
            ))}
            <p className="note">Folders get {octal(folderMode(mode))}: the same, plus “open” wherever they can be read.</p>
          </fieldset>
        )}
        <details className="collapsible">
          <summary>Owner and group</summary>
          <div className="inner">
            <p className="note">
              Now: {first?.owner ?? "unknown"} / {first?.group ?? "unknown"}. Enter numeric IDs to change them (SFTP and this computer only; most servers only let an administrator do this).
            </p>
            <div className="form-grid">
              <div className="ff">
                <label htmlFor="perm-uid">Owner ID</label>
                <input id="perm-uid" type="text" inputMode="numeric" placeholder="unchanged" value={uid} onChange={(e) => setUid(e.target.value.replace(/\D/g, ""))} />
              </div>
              <div className="ff">
                <label htmlFor="perm-gid">Group ID</label>
                <input id="perm-gid" type="text" inputMode="numeric" placeholder="unchanged" value={gid} onChange={(e) => setGid(e.target.value.replace(/\D/g, ""))} />
              </div>
            </div>
          </div>
        </details>
      </div>
    </ModalDialog>
  );
}
