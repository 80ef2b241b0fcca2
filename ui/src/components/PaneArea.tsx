// The panes of the main area: the local and remote pane of the active tab (with the splitter
// between them when there are two), then up to two extra panes that each show the remote side
// of an open tab chosen in their selector. Also the drag layer: the ghost of a dragged selection
// and files dropped onto the window from the desktop.
import { useEffect, type ReactNode } from "react";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { listen } from "../bridge";
import { commandClient, errorText } from "../lib/commands";
import { clampPaneCount, PANES_KEY } from "../lib/layout";
import { readStored, writeStored } from "../lib/theme";
import { dragStore, paneSlot, targetAt, useDrag } from "../lib/drag";
import { folderOf, type Entry } from "../lib/files";
import { uiStore, useUi } from "../lib/store";
import { createTransfers, paneOwner } from "../lib/transfers";
import { FilePane } from "./FilePane";
import "./panes.css";

interface PaneLayout {
  paneCount: number;
  extra: (string | null)[];
}

const layoutStore = createStore<PaneLayout>()(() => ({
  paneCount: clampPaneCount(Number(readStored(PANES_KEY) ?? 2)),
  extra: [null, null],
}));

export function setPaneCount(n: number): void {
  const paneCount = clampPaneCount(n);
  writeStored(PANES_KEY, String(paneCount));
  layoutStore.setState({ paneCount });
}

export function usePaneCount(): number {
  return useStore(layoutStore, (s) => s.paneCount);
}

/** "Panes" 2, 3 or 4: how many file panes the main area shows. */
export function PaneCountSwitch() {
  const count = usePaneCount();
  return (
    <div className="pane-count" role="group" aria-label="Panes">
      <span className="label">Panes</span>
      {[2, 3, 4].map((n) => (
        <button key={n} type="button" className={`btn ghost small ${count === n ? "on" : ""}`} aria-pressed={count === n} title={`${n} panes`} onClick={() => setPaneCount(n)}>
          {n}
        </button>
      ))}
    </div>
  );
}

function ExtraPane({ slot }: { slot: number }) {
  const chosen = useStore(layoutStore, (s) => s.extra[slot]);
  const tabs = useUi((s) => s.tabs);
  const open = tabs.filter((t) => t.status === "connected" || t.id === chosen);
  const tab = tabs.find((t) => t.id === chosen);
  const choose = (id: string) => layoutStore.setState((s) => ({ extra: s.extra.map((x, i) => (i === slot ? id || null : x)) }));
  const selector = (
    <select className="pane-source" aria-label="Choose an open site" value={tab ? tab.id : ""} onChange={(e) => choose(e.target.value)}>
      <option value="">Choose an open site…</option>
      {open.map((t) => (
        <option key={t.id} value={t.id}>
          {t.title}
        </option>
      ))}
    </select>
  );
  if (!tab) {
    return (
      <section className="file-pane" data-pane-key={`extra-${slot}`}>
        <header className="pane-head">{selector}</header>
        <div className="pane-state">
          <span>Choose an open site to show it here.</span>
        </div>
      </section>
    );
  }
  return <FilePane key={`extra-${slot}-${tab.id}`} tabId={tab.id} side="remote" paneKey={`extra-${slot}`} head={selector} />;
}

export interface PaneAreaProps {
  /** Width of the left pane in percent, with two panes. */
  split: number;
  splitter: ReactNode;
}

export function PaneArea({ split, splitter }: PaneAreaProps) {
  const activeTabId = useUi((s) => s.activeTabId);
  const count = usePaneCount();
  useDesktopDrops();
  if (count <= 2) {
    return (
      <div className="panes">
        <div style={{ width: `${split}%`, minWidth: 0, display: "flex" }}>
          <FilePane key={`${activeTabId}-local`} tabId={activeTabId} side="local" paneKey="main-local" />
        </div>
        {splitter}
        <div style={{ flex: 1, minWidth: 0, display: "flex" }}>
          <FilePane key={`${activeTabId}-remote`} tabId={activeTabId} side="remote" paneKey="main-remote" />
        </div>
      </div>
    );
  }
  return (
    <div className={`panes grid-${count}`}>
      <FilePane key={`${activeTabId}-local`} tabId={activeTabId} side="local" paneKey="main-local" />
      <FilePane key={`${activeTabId}-remote`} tabId={activeTabId} side="remote" paneKey="main-remote" />
      <ExtraPane slot={0} />
      {count === 4 && <ExtraPane slot={1} />}
    </div>
  );
}

/** The ghost beside the pointer while entries are dragged: what and where. */
export function DragLayer() {
  const from = useDrag((d) => d.from);
  const x = useDrag((d) => d.x);
  const y = useDrag((d) => d.y);
  const entries = useDrag((d) => d.entries);
  const plan = useDrag((d) => d.plan);
  if (!from || entries.length === 0) return null;
  const what = entries.length === 1 ? entries[0].name : `${entries.length} items`;
  const line = plan.action === "none" ? plan.reason : plan.label;
  return (
    <div className={`drag-ghost ${plan.action === "none" ? "refused" : ""}`} style={{ left: x + 14, top: y + 10 }} aria-hidden>
      <strong>{what}</strong>
      {line && <span>{line}</span>}
    </div>
  );
}

/** Files dragged onto the window from the desktop: the pane under the pointer, then the drop itself. */
function useDesktopDrops() {
  useEffect(() => {
    const ratio = () => window.devicePixelRatio || 1;
    const paneAt = (x: number, y: number) => {
      const at = targetAt(x, y);
      const slot = at ? paneSlot(at.pane) : undefined;
      if (!at || !slot) return null;
      const s = uiStore.getState();
      const tab = s.tabs.find((t) => t.id === slot.tabId);
      if (!tab) return null;
      return { key: at.pane, slot, tab, owner: paneOwner(s.tabs, tab, slot.side), folder: at.folder ?? tab[slot.side].path };
    };
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].includes("Files");
    const over = (e: DragEvent) => {
      if (!hasFiles(e) || dragStore.getState().from) return;
      e.preventDefault();
      const p = paneAt(e.clientX, e.clientY);
      const ok = p && (!p.owner.remote || p.owner.connected);
      dragStore.setState({ osOver: ok ? p.key : null });
    };
    const leave = (e: DragEvent) => {
      if (!e.relatedTarget) dragStore.setState({ osOver: null });
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      // The host tells the page the dropped paths ("jyr-file-drop"); the web view must not open them.
      e.preventDefault();
      dragStore.setState({ osOver: null });
    };
    window.addEventListener("dragenter", over);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    const stop = listen("jyr-file-drop", (payload) => {
      const { paths, x, y } = (payload ?? {}) as { paths?: string[]; x?: number; y?: number };
      dragStore.setState({ osOver: null });
      if (!paths?.length) return;
      const p = paneAt((x ?? 0) / ratio(), (y ?? 0) / ratio());
      if (p) void dropFromDesktop(p.tab.id, p.slot.side, p.owner.remote, p.owner.connected, p.folder, paths);
    });
    return () => {
      window.removeEventListener("dragenter", over);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
      stop();
    };
  }, []);
}

async function dropFromDesktop(tabId: string, side: "local" | "remote", remote: boolean, connected: boolean, folder: string, paths: string[]) {
  const s = uiStore.getState();
  if (remote && !connected) {
    s.toast("error", "Connect to a server first, then drop the files on it.");
    return;
  }
  let entries: Entry[];
  try {
    entries = (await commandClient.localStat(paths)) as Entry[];
  } catch (e) {
    s.toast("error", errorText(e));
    return;
  }
  if (remote) {
    const tab = s.tabs.find((t) => t.id === tabId);
    const to = tab ? paneOwner(s.tabs, tab, side) : null;
    if (!to) return;
    const fromDisk = { remote: false, tab: undefined, sessionId: null, profileId: null, connected: true };
    const t = createTransfers(uiStore);
    await t.sendFilesBetween(fromDisk, to, folder, entries);
    return;
  }
  const target = entries.length === 1 && entries[0].kind === "dir" ? entries[0].path : folderOf(paths[0]);
  await s.navigate(tabId, side, target);
}
