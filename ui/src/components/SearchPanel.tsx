// "Search …": a search of one side below a folder, with results streamed by the "search" event,
// selectable and transferable to the other side, each with a way back to its folder.
import { useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { commandClient, errorText } from "../lib/commands";
import { onSearch } from "../lib/events";
import { folderOf, plural, sizeText, timeText, type Entry } from "../lib/files";
import { searchArgs, searchStatus, sizeInput, SPANS, UNITS, type SearchEvent, type SearchForm } from "../lib/toolRules";
import { uiStore, useUi } from "../lib/store";
import { otherSide, paneOwner, createTransfers, type Side } from "../lib/transfers";
import { closeTool } from "../lib/tools";
import { FileKindIcon } from "./FileIcons";
import { ModalDialog } from "./ModalDialog";

export function SearchPanel({ tabId, side }: { tabId: string; side: Side }) {
  const tab = useUi((s) => s.tabs.find((t) => t.id === tabId));
  const tabs = useUi((s) => s.tabs);
  const owner = tab ? paneOwner(tabs, tab, side) : null;
  const [form, setForm] = useState<SearchForm>(() => ({
    name: "",
    folder: tab?.[side].path || "/",
    kind: "",
    span: 0,
    minSize: "",
    maxSize: "",
    unit: UNITS[1].bytes,
    skip: "node_modules, .git, vendor",
    hidden: false,
  }));
  const [results, setResults] = useState<Entry[]>([]);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [status, setStatus] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  // The id of the search this panel waits for, and events that came before its id was known.
  const current = useRef<{ id: string | null; early: SearchEvent[]; live: boolean }>({ id: null, early: [], live: false });

  const place = owner?.remote ? owner.tab?.title ?? "" : "This computer";
  const local = !owner?.remote;

  const handle = (ev: SearchEvent) => {
    if (ev.type === "batch") setResults((r) => (ev.found.length ? [...r, ...ev.found] : r));
    setStatus(searchStatus(ev));
    if (ev.type === "done") {
      setRunning(null);
      current.current.id = null;
    }
  };

  useEffect(() => {
    const c = current.current;
    const subscribed = onSearch((ev) => {
      if (!ev || typeof ev.id !== "string") return;
      if (c.id === null) {
        if (c.live) c.early.push(ev);
        return;
      }
      if (ev.id === c.id) handle(ev);
    });
    return () => {
      void subscribed.then((stop) => stop());
      if (c.id) void commandClient.searchCancel(c.id).catch(() => undefined);
      c.id = null;
      c.live = false;
    };
  }, []);

  const start = async (e?: FormEvent) => {
    e?.preventDefault();
    if (running || starting) return;
    const s = uiStore.getState();
    if (owner?.remote && !owner.profileId) return s.toast("error", "Connect to a site first.");
    setResults([]);
    setPicked(new Set());
    setStatus("Starting…");
    const c = current.current;
    c.early = [];
    c.live = true;
    setStarting(true);
    const args = searchArgs(form, owner?.remote ? owner.profileId : null, Date.now() / 1000);
    try {
      const id = String(await commandClient.searchStart(args.place, args.query));
      c.id = id;
      setRunning(id);
      const early = c.early.filter((ev) => ev.id === id);
      c.early = [];
      for (const ev of early) handle(ev);
    } catch (err) {
      c.live = false;
      setStatus("");
      s.toast("error", errorText(err));
    } finally {
      setStarting(false);
    }
  };

  const stopSearch = () => {
    if (running) void commandClient.searchCancel(running).catch(() => undefined);
  };

  const close = () => closeTool(uiStore);

  const showInFolder = (e: Entry) => {
    const target = e.kind === "dir" ? e.path : folderOf(e.path, local);
    void uiStore.getState().navigate(tabId, side, target);
    close();
  };

  const pick = (ev: MouseEvent, e: Entry) => {
    const toggle = /Mac/.test(navigator.platform) ? ev.metaKey : ev.ctrlKey;
    setPicked((p) => {
      if (!toggle) return new Set([e.path]);
      const next = new Set(p);
      if (next.has(e.path)) next.delete(e.path);
      else next.add(e.path);
      return next;
    });
  };

  const transfer = async () => {
    if (!tab) return;
    const chosen = results.filter((r) => picked.has(r.path));
    const other = otherSide(side);
    const ok = await createTransfers(uiStore).sendFiles({ tabId, side }, { tabId, side: other, folder: tab[other].path }, chosen);
    if (ok) uiStore.getState().toast("success", `${local ? "Uploading" : "Downloading"} ${chosen.length} ${plural(chosen.length, "item")}.`);
  };

  const set = (patch: Partial<SearchForm>) => setForm((f) => ({ ...f, ...patch }));
  const connected = tab?.status === "connected";

  return (
    <ModalDialog
      title={`Search ${place}`}
      width={860}
      onClose={close}
      footer={
        <>
          <span className="left search-count">
            {results.length} found{status ? ` · ${status}` : ""}
          </span>
          <button type="button" className="btn" disabled={picked.size === 0 || !connected} onClick={() => void transfer()}>
            {local ? "Upload" : "Download"}
          </button>
          <button type="button" className="btn" onClick={close}>
            Close
          </button>
        </>
      }
    >
      <form className="search-form" onSubmit={(e) => void start(e)}>
        <div className="form-grid">
          <div className="ff">
            <label htmlFor="sr-name">Name contains (or a pattern like *.php)</label>
            <input id="sr-name" type="text" data-autofocus value={form.name} onChange={(e) => set({ name: e.target.value })} />
          </div>
          <div className="ff">
            <label htmlFor="sr-folder">In folder (and everything inside)</label>
            <input id="sr-folder" type="text" value={form.folder} onChange={(e) => set({ folder: e.target.value })} />
          </div>
          <div className="ff">
            <label htmlFor="sr-kind">Type</label>
            <select id="sr-kind" value={form.kind} onChange={(e) => set({ kind: e.target.value as SearchForm["kind"] })}>
              <option value="">Files and folders</option>
              <option value="file">Files</option>
              <option value="dir">Folders</option>
            </select>
          </div>
          <div className="ff">
            <label htmlFor="sr-span">Changed</label>
            <select id="sr-span" value={form.span} onChange={(e) => set({ span: Number(e.target.value) })}>
              {SPANS.map((o) => (
                <option key={o.seconds} value={o.seconds}>
                  {o.label}
                </option>
              ))}
            </select>
          </div>
          <div className="ff">
            <span className="label">Size</span>
            <div className="row">
              <input type="text" aria-label="at least" placeholder="at least" value={form.minSize} onChange={(e) => set({ minSize: sizeInput(e.target.value) })} />
              <input type="text" aria-label="at most" placeholder="at most" value={form.maxSize} onChange={(e) => set({ maxSize: sizeInput(e.target.value) })} />
              <select aria-label="Unit" value={form.unit} onChange={(e) => set({ unit: Number(e.target.value) })}>
                {UNITS.map((u) => (
                  <option key={u.label} value={u.bytes}>
                    {u.label}
                  </option>
                ))}
              </select>
            </div>
          </div>
          <div className="ff">
            <label htmlFor="sr-skip">Don't look inside (comma-separated)</label>
            <input id="sr-skip" type="text" value={form.skip} onChange={(e) => set({ skip: e.target.value })} />
          </div>
        </div>
        <div className="search-actions">
          <label className="check">
            <input type="checkbox" checked={form.hidden} onChange={(e) => set({ hidden: e.target.checked })} />
            Include hidden files and folders
          </label>
          <span className="spacer" />
          {running ? (
            <button type="button" className="btn" onClick={stopSearch}>
              Stop
            </button>
          ) : (
            <button type="submit" className="btn primary" disabled={starting}>
              Search
            </button>
          )}
        </div>
      </form>
      <div className="search-results" role="grid" aria-label="Results">
        <div className="result-row result-head" role="row">
          <span role="columnheader">Name</span>
          <span role="columnheader">Folder</span>
          <span role="columnheader">Size</span>
          <span role="columnheader">Changed</span>
          <span role="columnheader" />
        </div>
        {results.length === 0 ? (
          <div className="pane-empty">{running ? "Searching…" : "No results yet."}</div>
        ) : (
          results.map((r) => (
            <div key={r.path} role="row" className={`result-row ${picked.has(r.path) ? "selected" : ""}`} aria-selected={picked.has(r.path)} onClick={(ev) => pick(ev, r)}>
              <span className="c-name" title={r.name} role="gridcell">
                <FileKindIcon kind={r.kind} />
                <span className="name">{r.name}</span>
              </span>
              <span className="muted ellipsis" role="gridcell">
                {folderOf(r.path, local)}
              </span>
              <span role="gridcell">{r.kind === "file" ? sizeText(r.size) : ""}</span>
              <span role="gridcell">{timeText(r.modified)}</span>
              <span role="gridcell">
                <button type="button" className="btn small ghost" aria-label={`Show ${r.name} in its folder`} onClick={(ev) => {
                  ev.stopPropagation();
                  showInFolder(r);
                }}>
                  Show in folder
                </button>
              </span>
            </div>
          ))
        )}
      </div>
    </ModalDialog>
  );
}
