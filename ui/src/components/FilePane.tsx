// One file pane: a side of a tab (this computer or a site) with its toolbar, path bar,
// breadcrumbs and filter, the virtualised table of the folder, the footer, the context menu,
// the keys of the focused list, and dragging entries to other folders and panes.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { commandClient, has } from "../lib/commands";
import {
  breadcrumbs,
  clickSelect,
  cursorTarget,
  footerText,
  mediaKind,
  moveCursor,
  nextSort,
  noSelection,
  selectAll,
  selectedEntries,
  sizeText,
  timeText,
  typeText,
  visibleRows,
  type Entry,
  type Listing,
  type Selection,
  type SortKey,
} from "../lib/files";
import { dragPlan, mayChange, mayWrite, menuItems, menuPosition, type DragPlan, type MenuAction } from "../lib/fileRules";
import { dragStore, paneSlot, registerPane, targetAt, useDrag, type PaneSlot } from "../lib/drag";
import { paneFlows } from "../lib/paneFlows";
import { uiStore, useUi, type Pane, type Tab } from "../lib/store";
import { scrollListToRow, scrollListToTop } from "../lib/virtualList";
import { clipboardLabel, levelOf, otherSide, paneOwner, type Side, type SiteClipboard } from "../lib/transfers";
import { Breadcrumbs } from "./Breadcrumbs";
import { ContextMenu } from "./ContextMenu";
import { HoverPreview, type HoverTarget } from "./MediaViewer";
import { openViewer } from "../lib/media";
import { IconEye, IconNewFolder, IconParent, IconRefresh } from "./FileIcons";
import { IconWarn } from "./Icons";

export const ROW_HEIGHT = 26;

const COLUMNS: { key: SortKey | null; label: string; className: string }[] = [
  { key: "name", label: "Name", className: "c-name" },
  { key: "size", label: "Size", className: "c-size" },
  { key: "kind", label: "Type", className: "c-type" },
  { key: "modified", label: "Modified", className: "c-time" },
  { key: null, label: "Permissions", className: "c-perm" },
];

interface OrgChange {
  user_name: string;
  action: string;
  at: number;
}

interface RowHandlers {
  enter: (e: MouseEvent, index: number) => void;
  leave: () => void;
  mouseDown: (e: MouseEvent, index: number) => void;
  click: (e: MouseEvent, index: number) => void;
  open: (index: number) => void;
  context: (e: MouseEvent, index: number) => void;
}

interface FileRowProps {
  entry: Entry;
  index: number;
  start: number;
  selected: boolean;
  cursor: boolean;
  dropTarget: boolean;
  change: OrgChange | undefined;
  handlers: { current: RowHandlers };
}

/** One row of the table; drawn again only when what it shows changes (not on every scroll). */
const FileRow = memo(function FileRow({ entry: e, index, start, selected, cursor, dropTarget, change, handlers }: FileRowProps) {
  const folderRow = e.kind === "dir" || e.kind === "symlink";
  return (
    <div
      role="row"
      aria-selected={selected}
      data-path={e.path}
      data-index={index}
      data-drop-folder={folderRow ? e.path : undefined}
      className={`file-row ${selected ? "selected" : ""} ${cursor ? "cursor" : ""} ${dropTarget ? "drop-target" : ""}`}
      style={{ top: start }}
      onMouseEnter={(ev) => handlers.current.enter(ev, index)}
      onMouseMove={(ev) => handlers.current.enter(ev, index)}
      onMouseLeave={() => handlers.current.leave()}
      onMouseDown={(ev) => handlers.current.mouseDown(ev, index)}
      onClick={(ev) => handlers.current.click(ev, index)}
      onDoubleClick={() => handlers.current.open(index)}
      onContextMenu={(ev) => handlers.current.context(ev, index)}
    >
      <div className={`cell c-name kind-${e.kind}`} role="gridcell">
        <span className={`ficon ${e.kind}`} aria-hidden />
        <span className="name">{e.name}</span>
        {change && (
          <span className="change-tag" title={`${change.action} by ${change.user_name}, ${timeText(change.at)}`}>
            {change.user_name}
          </span>
        )}
      </div>
      <div className="cell c-size" role="gridcell">
        {e.kind === "file" ? sizeText(e.size) : ""}
      </div>
      <div className="cell c-type" role="gridcell">
        {typeText(e)}
      </div>
      <div className="cell c-time" role="gridcell">
        {timeText(e.modified)}
      </div>
      <div className="cell c-perm" role="gridcell">
        {e.permissions ?? ""}
      </div>
    </div>
  );
});

function isMac(): boolean {
  return typeof navigator !== "undefined" && /Mac/.test(navigator.platform) && !/Linux/.test(navigator.userAgent);
}

/** The command key of the platform: Command on a Mac, Control elsewhere. */
function cmdKey(e: { ctrlKey: boolean; metaKey: boolean }): boolean {
  return isMac() ? e.metaKey : e.ctrlKey;
}

/** Whether the settings' showHidden changed; the pane's own toggle follows it each time. */
function useShowHidden(): [boolean, (v: boolean) => void] {
  const setting = useUi((s) => s.settings?.showHidden ?? false);
  const [show, setShow] = useState(setting);
  useEffect(() => setShow(setting), [setting]);
  return [show, setShow];
}

/**
 * Whether the session's site keeps deleted files: asked when the session connects and again
 * whenever the site's Safe Net settings change while it is open (the program reads the profile
 * as it stands at each delete), so the menu and the delete dialog follow an edited site at once.
 */
function useKeepsVersions(sessionId: string | null, connected: boolean, keepDays: number | null, versionsPath: string | null): boolean {
  const [keeps, setKeeps] = useState(false);
  useEffect(() => {
    if (!sessionId || !connected || !has("remote_has_versions")) {
      setKeeps(false);
      return;
    }
    let live = true;
    (commandClient.remoteHasVersions(sessionId) as Promise<boolean>).then(
      (v) => live && setKeeps(v === true),
      () => live && setKeeps(false),
    );
    return () => {
      live = false;
    };
  }, [sessionId, connected, keepDays, versionsPath]);
  return keeps;
}

function useOrgChanges(profileId: string | null, connected: boolean, folder: string, listing: unknown): Map<string, OrgChange> {
  const [changes, setChanges] = useState<Map<string, OrgChange>>(new Map());
  useEffect(() => {
    setChanges(new Map());
    if (!profileId?.startsWith("org:") || !connected || !has("org_last_changes")) return;
    let live = true;
    (commandClient.orgLastChanges(profileId, folder) as Promise<({ path: string } & OrgChange)[]>).then(
      (list) => live && setChanges(new Map((list ?? []).map((c) => [c.path, c]))),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [profileId, connected, folder, listing]);
  return changes;
}

export interface FilePaneProps {
  tabId: string;
  side: Side;
  paneKey: string;
  /** Replaces the title: the selector of an extra pane. */
  head?: ReactNode;
}

export function FilePane({ tabId, side, paneKey, head }: FilePaneProps) {
  const tab = useUi((s) => s.tabs.find((t) => t.id === tabId));
  const tabs = useUi((s) => s.tabs);
  const org = useUi((s) => s.org);
  const clipboard = useUi((s) => s.siteClipboard) as SiteClipboard | null;
  const profiles = useUi((s) => s.profiles);
  const flows = useMemo(() => paneFlows(uiStore, tabId, side), [tabId, side]);
  const [showHidden, setShowHidden] = useShowHidden();
  const [sort, setSort] = useState<{ key: SortKey; dir: "asc" | "desc" }>({ key: "name", dir: "asc" });
  const [filter, setFilter] = useState("");
  const [sel, setSel] = useState<Selection>(noSelection);
  const [pathText, setPathText] = useState("");
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const swallowClick = useRef(0);
  const handlers = useRef<RowHandlers>(null!);
  const hoverPreviewOn = useUi((s) => s.settings?.hoverPreview ?? true);
  const [hover, setHover] = useState<HoverTarget | null>(null);
  const hoverAt = useRef<HoverTarget | null>(null);
  const hoverTimer = useRef<{ path: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const hideHover = () => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current.timer);
    hoverTimer.current = null;
    setHover(null);
  };
  useEffect(() => () => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current.timer);
  }, []);

  const pane = tab?.[side];
  const listing = (pane?.listing as Listing | null) ?? null;
  const owner = tab ? paneOwner(tabs, tab, side) : null;
  const remote = !!owner?.remote;
  const connected = !!owner?.connected;
  const ownerProfile = owner?.profileId ? profiles.find((p) => p.id === owner.profileId) : undefined;
  const keepsVersions = useKeepsVersions(
    owner?.sessionId ?? null,
    connected && remote,
    ownerProfile?.keep_deleted_days ?? null,
    ownerProfile?.versions_path ?? null,
  );
  const changes = useOrgChanges(owner?.profileId ?? null, connected, pane?.path ?? "", listing);

  useEffect(() => registerPane(paneKey, { tabId, side }), [paneKey, tabId, side]);
  useEffect(() => setSel(noSelection), [listing]);
  // A folder that could not be shown is told beside the path until the path is edited.
  const [missed, setMissed] = useState<Pane["missed"]>(null);
  useEffect(() => setMissed(pane?.missed ?? null), [pane?.missed]);

  const { rows, dropped } = useMemo(
    () => visibleRows(listing?.entries ?? [], showHidden, filter, sort.key, sort.dir),
    [listing, showHidden, filter, sort.key, sort.dir],
  );

  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });

  useEffect(() => {
    setPathText(pane?.path ?? "");
    // Another folder starts at its top.
    if (scroller.current) scrollListToTop(virtual);
  }, [pane?.path, virtual]);

  const dragOver = useDrag((d) => (d.over?.pane === paneKey ? d.over.folder : null));
  const osOver = useDrag((d) => d.osOver === paneKey);

  if (!tab || !pane || !owner) return null;

  const otherOwner = paneOwner(tabs, tab, otherSide(side));
  const level = levelOf(org, owner.profileId);
  const otherLevel = levelOf(org, otherOwner.profileId);
  const bothConnected = tab.status === "connected" && connected && otherOwner.connected;
  const selected = selectedEntries(rows, sel.selected);
  const profile = ownerProfile;
  const transferLabel = remote && otherOwner.remote ? "Copy" : remote ? "Download" : "Upload";
  const transferTitle =
    transferLabel === "Copy"
      ? `Copy selected to ${otherOwner.tab?.title ?? ""} (Ctrl/⌘+Enter)`
      : transferLabel === "Download"
        ? "Download selected to the local folder (Ctrl/⌘+Enter)"
        : "Upload selected to the remote folder (Ctrl/⌘+Enter)";
  const clipLabel = clipboardLabel(clipboard);

  const navigate = (path: string) => void uiStore.getState().navigate(tabId, side, path);
  const refresh = () => void uiStore.getState().refresh(tabId, side);
  const focusList = () => scroller.current?.focus();

  const open = (e: Entry) => {
    if (e.kind === "dir" || e.kind === "symlink") navigate(e.path);
    else if (e.kind === "file") void flows.transfer([e]);
  };

  const preview = (e: Entry) => {
    if (e.kind !== "file" || !mediaKind(e.name)) return;
    if (remote && !connected) return void uiStore.getState().toast("error", "Connect to a server first.");
    hideHover();
    openViewer(rows, e, remote ? owner.sessionId : null);
  };

  const act = (action: MenuAction) => {
    const one = selected.length === 1 ? selected[0] : null;
    switch (action) {
      case "transfer":
        return void flows.transfer(selected);
      case "copySite":
        return flows.transfers.copyToSite(tabId, side, selected);
      case "paste":
        return void flows.transfers.pasteToSite(tabId, side, pane.path);
      case "open":
        if (one) open(one);
        return;
      case "preview":
        if (one) preview(one);
        return;
      case "edit":
        return void flows.edit(selected);
      case "newFolder":
        return void flows.newFolder();
      case "newFile":
        return void flows.newFile();
      case "rename":
        if (one) void flows.rename(one);
        return;
      case "compress":
        return void flows.compress(selected);
      case "extract":
        if (one) void flows.extract(one);
        return;
      case "permissions":
        return flows.permissions(selected);
      case "delete":
        return void flows.remove(selected, keepsVersions);
      case "versions":
        return flows.versions(one && one.kind === "file" ? one.name : null);
      case "search":
        return flows.search();
      case "refresh":
        return refresh();
    }
  };

  const items = menuItems({
    remote,
    connected,
    bothConnected,
    transferLabel: transferLabel === "Copy" ? `Copy to ${otherOwner.tab?.title ?? ""}` : transferLabel,
    mayWrite: mayWrite(level),
    mayChange: mayChange(level),
    otherMayWrite: mayWrite(otherLevel),
    clipboard: clipLabel ? { label: clipLabel } : null,
    keepsVersions,
    sftp: profile?.protocol === "sftp",
    windows: false,
    selected,
  }).filter((item) => {
    // Actions whose commands this program does not have are left out.
    if (item.action === "preview") return has("media_server");
    if (item.action === "edit") return has("open_editor");
    if (item.action === "compress") return has("remote_compress");
    if (item.action === "extract") return has("remote_extract");
    if (item.action === "permissions") return has(remote ? "remote_set_attrs" : "local_set_attrs");
    if (item.action === "versions") return has("remote_versions");
    if (item.action === "search") return has("search_start");
    return true;
  });

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    hideHover();
    const cmd = cmdKey(e);
    const to = cmd ? null : cursorTarget(e.key, sel.cursor, rows.length);
    if (to !== null) {
      e.preventDefault();
      if (rows.length === 0) return;
      const next = moveCursor(sel, rows, to, e.shiftKey);
      setSel(next);
      if (next.cursor !== null) scrollListToRow(virtual, next.cursor);
      return;
    }
    const cursorRow = sel.cursor !== null ? rows[sel.cursor] : undefined;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    let handled = true;
    if (key === "Enter") {
      if (cmd) void flows.transfer(selected);
      else if (cursorRow) open(cursorRow);
    } else if (key === "Backspace" && !cmd) {
      if (listing?.parent) navigate(listing.parent);
    } else if (key === "Delete" || key === "Backspace") {
      if (!remote || mayChange(level)) void flows.remove(selected, keepsVersions);
    } else if (key === "F2") {
      if (selected.length === 1 && (!remote || mayChange(level))) void flows.rename(selected[0]);
    } else if (key === "F4") {
      if (has("open_editor")) void flows.edit(selected.length ? selected : cursorRow ? [cursorRow] : []);
    } else if (key === "F5") {
      refresh();
    } else if (key === " ") {
      if (cursorRow && has("media_server")) preview(cursorRow);
    } else if (cmd && key === "a") {
      setSel(selectAll(rows, sel));
    } else if (cmd && key === "c" && remote) {
      flows.transfers.copyToSite(tabId, side, selected);
    } else if (cmd && key === "v" && remote) {
      if (clipboard && connected) void flows.transfers.pasteToSite(tabId, side, pane.path);
    } else if (key === "ContextMenu") {
      setMenu({ x: 120, y: 120 });
    } else {
      handled = false;
    }
    if (handled) e.preventDefault();
  };

  const rowMouseDown = (e: MouseEvent, index: number) => {
    // A right press opens the menu, which takes the focus: the list must not take it after that.
    if (e.button === 2) e.preventDefault();
    if (e.button !== 0) return;
    // No text selection or native drag while entries are dragged; the list still takes the focus.
    e.preventDefault();
    focusList();
    const start = { x: e.clientX, y: e.clientY };
    const entry = rows[index];
    let dragging = false;
    const move = (ev: globalThis.MouseEvent) => {
      if (!dragging) {
        if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < 5) return;
        dragging = true;
        let carried: Entry[];
        if (sel.selected.has(entry.path)) carried = selected;
        else {
          carried = [entry];
          setSel({ selected: new Set([entry.path]), anchor: index, cursor: index });
        }
        dragStore.setState({ from: { key: paneKey, tabId, side }, entries: carried });
      }
      updateDrag(ev.clientX, ev.clientY);
    };
    const stop = (ev: globalThis.MouseEvent | null) => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      window.removeEventListener("keydown", esc, true);
      if (!dragging) return;
      swallowClick.current = Date.now() + 50;
      const d = dragStore.getState();
      dragStore.setState({ from: null, entries: [], over: null, target: null, plan: { action: "none", reason: null } });
      if (ev) void runDrop(d.plan, d.target);
    };
    const up = (ev: globalThis.MouseEvent) => stop(ev);
    const esc = (ev: globalThis.KeyboardEvent) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        stop(null);
      }
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    window.addEventListener("keydown", esc, true);
  };

  const onRowClick = (e: MouseEvent, index: number) => {
    // A click while the menu is open comes from the press that opened it: the menu keeps the focus.
    if (e.button !== 0 || menu || Date.now() < swallowClick.current) return;
    setSel(clickSelect(sel, rows, index, { shift: e.shiftKey, toggle: cmdKey(e) }));
    focusList();
  };

  const onContext = (e: MouseEvent, index: number | null) => {
    e.preventDefault();
    if (index !== null && !sel.selected.has(rows[index].path)) {
      setSel({ selected: new Set([rows[index].path]), anchor: index, cursor: index });
    }
    setMenu({ x: e.clientX, y: e.clientY });
  };

  handlers.current = {
    enter: (ev, index) => {
      const e = rows[index];
      const kind = e ? mediaKind(e.name) : null;
      if (!e || e.kind !== "file" || (kind !== "image" && kind !== "video") || !hoverPreviewOn || !connected || !has("media_server")) return;
      const at = { name: e.name, path: e.path, sessionId: remote ? owner.sessionId : null, x: ev.clientX, y: ev.clientY };
      hoverAt.current = at;  // moves within the row move where it shows
      if (hover?.path === e.path) return setHover(at);
      if (hoverTimer.current?.path === e.path) return;
      if (hoverTimer.current) clearTimeout(hoverTimer.current.timer);
      setHover(null);
      const timer = setTimeout(() => {
        hoverTimer.current = null;
        setHover(hoverAt.current);
      }, 450);
      hoverTimer.current = { path: e.path, timer };
    },
    leave: hideHover,
    mouseDown: (ev, index) => {
      hideHover();
      rowMouseDown(ev, index);
    },
    click: onRowClick,
    open: (index) => open(rows[index]),
    context: (ev, index) => {
      ev.stopPropagation();
      onContext(ev, index);
    },
  };

  const crumbs = breadcrumbs(pane.path, !remote);
  const notThere = remote && !connected;
  const ownerTab: Tab | undefined = owner.tab;

  return (
    <section
      className={`file-pane ${osOver ? "os-drop" : ""} ${dragOver === pane.path ? "drop-here" : ""}`}
      data-pane-key={paneKey}
      data-side={side}
      data-remote={remote ? "1" : "0"}
      data-keeps-versions={keepsVersions ? "1" : "0"}
      aria-label={remote ? ownerTab?.title ?? "Remote site" : "This computer"}
    >
      <header className="pane-head">
        {head ?? <PaneTitle tab={tab} side={side} tabs={tabs} />}
        <span className="spacer" />
        <button type="button" className="btn ghost icon small" title="Parent folder (Backspace)" aria-label="Parent folder" disabled={!listing?.parent || notThere} onClick={() => listing?.parent && navigate(listing.parent)}>
          <IconParent />
        </button>
        <button type="button" className="btn ghost icon small" title="Refresh (F5)" aria-label="Refresh" disabled={notThere} onClick={refresh}>
          <IconRefresh />
        </button>
        <button type="button" className="btn ghost icon small" title="New folder" aria-label="New folder" disabled={notThere || (remote && !mayWrite(level))} onClick={() => void flows.newFolder()}>
          <IconNewFolder />
        </button>
        <button type="button" className={`btn ghost icon small ${showHidden ? "on" : ""}`} title="Show hidden files" aria-label="Show hidden files" aria-pressed={showHidden} onClick={() => setShowHidden(!showHidden)}>
          <IconEye />
        </button>
        {remote && clipLabel && (
          <button type="button" className="btn small" title={`Paste ${clipLabel} here (Ctrl/⌘+V)`} disabled={!connected} onClick={() => void flows.transfers.pasteToSite(tabId, side, pane.path)}>
            Paste
          </button>
        )}
        <button type="button" className="btn small primary" title={transferTitle} disabled={selected.length === 0 || !bothConnected} onClick={() => void flows.transfer(selected)}>
          {transferLabel}
        </button>
      </header>
      {notThere ? (
        <NotConnected tab={ownerTab} />
      ) : (
        <>
          <div className="pane-nav">
            <Breadcrumbs crumbs={crumbs} dropFolder={dragOver} navigate={navigate} />
            <form
              className="path-row"
              onSubmit={(e) => {
                e.preventDefault();
                const t = pathText.trim();
                if (t) navigate(t);
              }}
            >
              <input
                type="text"
                className="path-input"
                aria-label="Folder"
                aria-invalid={missed ? true : undefined}
                aria-describedby={missed ? `${paneKey}-missed` : undefined}
                placeholder={remote ? "Server folder, e.g. /public_html" : "Folder on this device"}
                value={pathText}
                onChange={(e) => {
                  setPathText(e.target.value);
                  setMissed(null);
                }}
                onKeyDown={(e) => {
                  if (e.key === "Escape") {
                    e.preventDefault();
                    setPathText(pane.path);
                    setMissed(null);
                  } else if (e.key === "Enter") {
                    e.preventDefault();
                    const t = pathText.trim();
                    if (t) navigate(t);
                  }
                }}
              />
              <input type="search" className="filter-input" aria-label="Filter" placeholder="Filter (e.g. *.log)" value={filter} onChange={(e) => setFilter(e.target.value)} />
            </form>
            {missed && (
              <div className="path-error" id={`${paneKey}-missed`} role="alert">
                <IconWarn size={14} /> <span>{missed.error}</span>
              </div>
            )}
          </div>
          <div className="file-table" role="grid" aria-rowcount={rows.length} aria-multiselectable="true">
            <div className="file-row file-header" role="row">
              {COLUMNS.map((c) => {
                const arrow = c.key && sort.key === c.key ? (sort.dir === "asc" ? " ▲" : " ▼") : "";
                return c.key ? (
                  <div
                    key={c.label}
                    role="columnheader"
                    tabIndex={0}
                    className={`cell ${c.className} sortable`}
                    aria-sort={arrow ? (sort.dir === "asc" ? "ascending" : "descending") : "none"}
                    onClick={() => setSort(nextSort(sort, c.key!))}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" || e.key === " ") {
                        e.preventDefault();
                        setSort(nextSort(sort, c.key!));
                      }
                    }}
                  >
                    {c.label}
                    {arrow}
                  </div>
                ) : (
                  <div key={c.label} role="columnheader" className={`cell ${c.className}`}>
                    {c.label}
                  </div>
                );
              })}
            </div>
            {pane.loading && <div className="pane-progress" role="progressbar" aria-label="Loading folder" />}
            {pane.error && !pane.loading ? (
              <div className="result-box fail pane-error" role="alert">
                <IconWarn /> {pane.error}
              </div>
            ) : (
              <div
                ref={scroller}
                className="file-body"
                tabIndex={0}
                data-file-list
                onKeyDown={onKey}
                onClick={(e) => {
                  if (e.target === e.currentTarget || (e.target as HTMLElement).classList.contains("file-rows")) setSel(noSelection);
                }}
                onContextMenu={(e) => onContext(e, null)}
                onScroll={hideHover}
                onMouseDown={(e) => {
                  if (e.button === 2) e.preventDefault();
                }}
              >
                {rows.length === 0 && listing ? (
                  <div className="pane-empty">{filter.trim() ? "No files match the filter." : "This folder is empty."}</div>
                ) : (
                  <div className="file-rows" style={{ height: virtual.getTotalSize() }}>
                    {virtual.getVirtualItems().map((v) => {
                      const e = rows[v.index];
                      const folderRow = e.kind === "dir" || e.kind === "symlink";
                      return (
                        <FileRow
                          key={e.path}
                          entry={e}
                          index={v.index}
                          start={v.start}
                          selected={sel.selected.has(e.path)}
                          cursor={sel.cursor === v.index}
                          dropTarget={folderRow && dragOver === e.path}
                          change={changes.get(e.path)}
                          handlers={handlers}
                        />
                      );
                    })}
                  </div>
                )}
              </div>
            )}
          </div>
          <footer className="pane-foot" data-pane-footer>
            {footerText(rows, sel.selected, dropped)}
          </footer>
        </>
      )}
      {hover && !menu && <HoverPreview key={hover.path} target={hover} />}
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          items={items}
          place={(x, y, n) => menuPosition(x, y, n, window.innerWidth, window.innerHeight)}
          onChoose={(a) => {
            setMenu(null);
            act(a);
          }}
          onClose={() => {
            setMenu(null);
            focusList();
          }}
        />
      )}
    </section>
  );

  function updateDrag(x: number, y: number) {
    const d = dragStore.getState();
    if (!d.from) return;
    const at = targetAt(x, y);
    const slot = at ? slotState(at.pane) : null;
    const plan =
      at && slot
        ? dragPlan(d.entries, { pane: paneKey, remote }, { pane: at.pane, folder: at.folder ?? slot.folder, onFolder: at.folder !== null, connected: slot.connected }, slot.remote)
        : dragPlan(d.entries, { pane: paneKey, remote }, null, false);
    dragStore.setState({
      x,
      y,
      plan,
      target: slot,
      over: at && plan.action !== "none" ? { pane: at.pane, folder: plan.folder } : null,
    });
  }

  async function runDrop(plan: DragPlan, target: PaneSlot | null) {
    if (plan.action === "move") await flows.move(plan.entries, plan.folder);
    else if (plan.action === "transfer" && target) await flows.transfers.sendFiles({ tabId, side }, { ...target, folder: plan.folder }, plan.entries);
  }
}

/** A registered pane with its owner's state now. */
function slotState(key: string): (PaneSlot & { folder: string; remote: boolean; connected: boolean }) | null {
  const slot = paneSlot(key);
  if (!slot) return null;
  const s = uiStore.getState();
  const tab = s.tabs.find((t) => t.id === slot.tabId);
  if (!tab) return null;
  const o = paneOwner(s.tabs, tab, slot.side);
  return { ...slot, folder: tab[slot.side].path, remote: o.remote, connected: o.connected };
}

function PaneTitle({ tab, side, tabs }: { tab: Tab; side: Side; tabs: Tab[] }) {
  const setLocalSource = useUi((s) => s.setLocalSource);
  if (side === "remote") {
    return <h2 className="pane-title">{tab.status === "connected" ? tab.stage : "Remote site"}</h2>;
  }
  const others = tabs.filter((t) => t.id !== tab.id && t.status === "connected");
  if (others.length === 0 && !tab.localSource) {
    return (
      <h2 className="pane-title" title="Local site">
        This computer
      </h2>
    );
  }
  return (
    <select className="pane-source" aria-label="Show in this pane" value={tab.localSource ?? ""} onChange={(e) => setLocalSource(tab.id, e.target.value || null)}>
      <option value="">This computer</option>
      {others.map((t) => (
        <option key={t.id} value={t.id}>
          {t.title}
        </option>
      ))}
    </select>
  );
}

function NotConnected({ tab }: { tab: Tab | undefined }) {
  const connectTab = useUi((s) => s.connectTab);
  const setSiteManagerOpen = useUi((s) => s.setSiteManagerOpen);
  const profiles = useUi((s) => s.profiles);
  if (tab?.status === "connecting") {
    return (
      <div className="pane-state">
        <div className="spinner" />
        <span>{tab.stage}</span>
      </div>
    );
  }
  if (tab?.status === "error") {
    const device = profiles.find((p) => p.id === tab.profileId)?.protocol === "device";
    return (
      <div className="pane-state" role="alert">
        <IconWarn size={22} />
        <span className="error-text">{tab.error}</span>
        {device && <span className="muted">Trying again every 10 seconds…</span>}
        {tab.profileId && (
          <button type="button" className="btn" onClick={() => void connectTab(tab.id, tab.profileId!, null, false)}>
            Reconnect
          </button>
        )}
      </div>
    );
  }
  return (
    <div className="pane-state">
      <span>Not connected.</span>
      <button type="button" className="btn primary" onClick={() => setSiteManagerOpen(true)}>
        Open Site Manager
      </button>
    </div>
  );
}
