// The main window: update slot, toolbar, tabs, main area with panes and bottom panel, status
// bar, then the overlays. Views of subsystems that the program does not have are left out. On a
// phone the phone shell takes the frame's place, with the same views and overlays.
import { Fragment, useEffect, useRef, useState } from "react";
import { listen } from "../bridge";
import { errorText, has } from "../lib/commands";
import { BOTTOM_MIN, clampBottom, clampSplit, defaultBottom, layoutStorage, PANE_ROWS_BY_DEFAULT } from "../lib/layout";
import { onAuthPrompt, onOrg, onSitesChanged, untilUnmount } from "../lib/events";
import { orgScreen } from "../lib/org";
import { uiStore, useUi } from "../lib/store";
import { AuthPrompts } from "./AuthPromptDialog";
import { CompareSyncTool } from "./CompareSyncDialog";
import { DialogHost } from "./Dialogs";
import { ConflictDialog } from "./ConflictDialog";
import { MediaViewer } from "./MediaViewer";
import { HistoryPanel } from "./HistoryPanel";
import { LogPanel } from "./LogPanel";
import { ROW_HEIGHT } from "./FilePane";
import { DragLayer, PaneArea } from "./PaneArea";
import { PaneTools } from "./PaneTools";
import { FILES_VIEW, PhoneFiles, PhoneShell, useMobileLayout, type ShellView } from "./PhoneShell";
import { QueuePanel } from "./QueuePanel";
import { MessagesPanel } from "./MessagesPanel";
import { modalIsOpen } from "./ModalDialog";
import { OrgScreens, useOrgCovers } from "./OrgScreens";
import { applyWindowTheme, SettingsDialog } from "./SettingsDialog";
import { AiConnectionsDialog } from "./AiConnections";
import { AssistantPanel } from "./AssistantPanel";
import { SiteManager } from "./SiteManager";
import { Splitter } from "./Splitter";
import { StatusBar } from "./StatusBar";
import { TabRow } from "./TabRow";
import { TERMINAL_VIEW, TerminalPanel } from "./TerminalPanel";
import { Toasts } from "./Toasts";
import { Toolbar } from "./Toolbar";
import { ScheduleToolWindows } from "./ToolWindows";
import { UpdateNotice } from "./UpdateNotice";

/** The bottom panel's views that this program has, in their fixed order; "Messages" while an
 *  organisation user is signed in, with the count of unread messages. */
function bottomViews(org: { signedIn: boolean; unread: number }): ShellView[] {
  const views: ShellView[] = [];
  if (has("queue_list", "queue_pause", "queue_resume", "queue_cancel", "queue_remove", "queue_set_priority"))
    views.push({ id: "queue", label: "Transfers", render: () => <QueuePanel /> });
  if (has("history_list", "history_clear")) views.push({ id: "history", label: "History", render: () => <HistoryPanel /> });
  if (org.signedIn && has("org_messages", "org_send_message", "org_mark_read"))
    views.push({ id: "messages", label: "Messages", badge: org.unread, render: () => <MessagesPanel /> });
  if (has("get_logs", "clear_logs")) views.push({ id: "log", label: "Message log", render: () => <LogPanel /> });
  if (has("ai_chat")) views.push({ id: "assistant", label: "AI Assistant", render: () => <AssistantPanel /> });
  if (has("terminal_open", "terminal_write", "terminal_resize", "terminal_close"))
    views.push({ id: TERMINAL_VIEW, label: "Terminal", render: () => null, persistent: (shown) => <TerminalPanel visible={shown} /> });
  return views;
}

/** Whether the program lists folders for the file panes. */
function hasPanes(): boolean {
  return has("local_list");
}

/** Ctrl (Command on a Mac) with S, T, W or the comma. */
export function shortcutAction(e: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }, mac = false): "sites" | "newTab" | "closeTab" | "settings" | null {
  const mod = mac ? e.metaKey : e.ctrlKey;
  if (!mod || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k === "s" && !e.shiftKey) return "sites";
  if (k === "t" && !e.shiftKey) return "newTab";
  if (k === "w" && !e.shiftKey) return "closeTab";
  if (k === "," ) return "settings";
  return null;
}

/** What the bottom views depend on of the organisation. */
function useOrgViews(): { signedIn: boolean; unread: number } {
  const signedIn = useUi((s) => !!s.org?.signed_in);
  const unread = useUi((s) => s.inbox.unread);
  return { signedIn, unread };
}

function useShortcuts() {
  useEffect(() => {
    const mac = /Mac/.test(navigator.platform) && !/Linux/.test(navigator.userAgent);
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutAction(e, mac);
      if (!action) return;
      e.preventDefault();
      if (modalIsOpen()) return;
      const s = uiStore.getState();
      // In front of the sign-in gate only the settings open (the organisation server is set there).
      if (orgScreen(s.org) !== null && action !== "settings") return;
      if (action === "sites") s.setSiteManagerOpen(true);
      else if (action === "settings") s.setSettingsOpen(true);
      else if (action === "newTab") s.newTab();
      else if (action === "closeTab") void s.closeTab(s.activeTabId);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

function useFrameEvents() {
  useEffect(() => {
    const stopEditorSaved = listen("editor-saved", (p) => {
      const ev = p as { tabId?: string; side?: "local" | "remote" };
      if (ev?.tabId && ev.side) void uiStore.getState().refresh(ev.tabId, ev.side);
    });
    const stopEvents = untilUnmount(
      onSitesChanged(() => void uiStore.getState().reloadProfiles().catch(() => undefined)),
      onAuthPrompt((p) => uiStore.setState((s) => ({ authPrompts: [...s.authPrompts, p] }))),
      onOrg((ev) => void uiStore.getState().handleOrg(ev)),
    );
    return () => {
      stopEditorSaved();
      stopEvents();
    };
  }, []);
}

function useStoredTheme() {
  const theme = useUi((s) => s.settings?.theme);
  const settingsOpen = useUi((s) => s.settingsOpen);
  useEffect(() => {
    if (theme && !settingsOpen) applyWindowTheme(theme);
  }, [theme, settingsOpen]);
}

/** What the panel needs of the main area: a pane's head, bars and footer around its rows, and the panel's row of tabs. */
interface AreaSizes {
  height: number;
  paneChrome: number;
  tabs: number;
}

// Measured from the drawn panes; these stand in until they are.
const PANE_CHROME = 161;
const PANEL_TABS = 35;
const SPLITTER = 5;

function measureArea(el: HTMLElement): AreaSizes {
  const pane = el.querySelector<HTMLElement>(".file-pane[data-side=local]");
  const body = pane?.querySelector<HTMLElement>(".file-body");
  const tabs = el.querySelector<HTMLElement>(".bottom-tabs");
  return {
    height: el.clientHeight,
    paneChrome: pane && body ? Math.ceil(pane.getBoundingClientRect().height - body.clientHeight) : PANE_CHROME,
    tabs: tabs ? tabs.getBoundingClientRect().height : PANEL_TABS,
  };
}

function MainArea() {
  const views = bottomViews(useOrgViews());
  const panes = hasPanes();
  const [view, setView] = useState(views[0]?.id ?? "");
  const [split, setSplit] = useState(layoutStorage.split);
  // The height the user chose with the splitter; null while they have not, and the panel then
  // takes what the window leaves after ten rows in each pane.
  const [bottom, setBottom] = useState<number | null>(layoutStorage.bottom);
  const area = useRef<HTMLDivElement>(null);
  const [sizes, setSizes] = useState<AreaSizes>({ height: 800, paneChrome: PANE_CHROME, tabs: PANEL_TABS });

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSizes(measureArea(el)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // "jyr:show-terminal" (the Tools menu) brings the Terminal view forward.
  useEffect(() => listen("jyr:show-terminal", () => setView(TERMINAL_VIEW)), []);

  const areaHeight = sizes.height;
  const shown =
    bottom === null
      ? defaultBottom(areaHeight, SPLITTER + sizes.paneChrome + PANE_ROWS_BY_DEFAULT * ROW_HEIGHT, sizes.tabs)
      : clampBottom(bottom, areaHeight);
  const folded = shown < BOTTOM_MIN;
  const current = views.find((v) => v.id === view) ?? views[0];
  const bottomPanel = current && (
    <section className={`bottom-panel ${panes ? "" : "fill"} ${panes && folded ? "folded" : ""}`} style={panes ? { height: shown } : undefined}>
      <div className="bottom-tabs" role="tablist" aria-label="Panels">
        {views.map((v) => (
          <button
            key={v.id}
            type="button"
            role="tab"
            data-view={v.id}
            aria-selected={v.id === current.id && !(panes && folded)}
            onClick={() => {
              setView(v.id);
              // A panel folded to its tabs opens for the view chosen.
              if (panes && folded) setBottom(BOTTOM_MIN);
            }}
          >
            {v.label}
            {v.badge ? <span className="badge">{v.badge}</span> : null}
          </button>
        ))}
      </div>
      {/* The persistent views stay mounted while the panel is folded or shows another view. */}
      <div className="bottom-body" role="tabpanel" hidden={panes && folded}>
        {!(panes && folded) && !current.persistent && current.render()}
        {views.map((v) => v.persistent && <Fragment key={v.id}>{v.persistent(v.id === current.id && !(panes && folded))}</Fragment>)}
      </div>
    </section>
  );

  return (
    <div className="main-area" ref={area}>
      {panes && (
        <>
          <PaneArea
            split={split}
            splitter={
              <Splitter
                orientation="vertical"
                label="Resize panes"
                value={split}
                onDrag={(x) => {
                  const r = area.current!.getBoundingClientRect();
                  setSplit(clampSplit(((x - r.left) / r.width) * 100));
                }}
                onStep={(d) => setSplit((v) => clampSplit(v + 2 * d))}
                onDone={() => setSplit((v) => (layoutStorage.setSplit(v), v))}
              />
            }
          />
          {bottomPanel && (
            <Splitter
              orientation="horizontal"
              label="Resize transfer panel"
              value={shown}
              onDrag={(y) => {
                const r = area.current!.getBoundingClientRect();
                setBottom(clampBottom(r.bottom - y, r.height));
              }}
              onStep={(d) => setBottom(clampBottom(shown - 20 * d, areaHeight))}
              onDone={() =>
                setBottom((v) => {
                  if (v !== null) layoutStorage.setBottom(v);
                  return v;
                })
              }
            />
          )}
        </>
      )}
      {bottomPanel}
    </div>
  );
}

export function Frame() {
  const ready = useUi((s) => s.ready);
  const siteManagerOpen = useUi((s) => s.siteManagerOpen);
  const settingsOpen = useUi((s) => s.settingsOpen);
  const aiSettingsOpen = useUi((s) => s.aiSettingsOpen);
  const [fatal, setFatal] = useState<string | null>(null);
  const mobile = useMobileLayout();
  const orgViews = useOrgViews();
  const covered = useOrgCovers();
  useShortcuts();
  useFrameEvents();
  useStoredTheme();

  useEffect(() => {
    const s = uiStore.getState();
    s.init().then(
      async () => {
        await s.loadOrg();
        await s.loadInbox();
      },
      (e) => setFatal(errorText(e)),
    );
  }, []);

  if (fatal !== null) {
    return (
      <div className="center-screen" role="alert">
        <h1>JYR Transfer could not start</h1>
        <pre>{fatal}</pre>
      </div>
    );
  }
  if (!ready) {
    return (
      <div className="center-screen">
        <div className="spinner" />
        <span>Starting JYR Transfer…</span>
      </div>
    );
  }
  const update = has("update_status") && <UpdateNotice />;
  const overlays = (
    <>
      <ScheduleToolWindows />
      <CompareSyncTool />
      {hasPanes() && <PaneTools />}
      <AuthPrompts />
      <OrgScreens />
      {siteManagerOpen && <SiteManager />}
      {settingsOpen && <SettingsDialog />}
      {aiSettingsOpen && has("ai_keys_present", "ai_set_key") && <AiConnectionsDialog />}
      {has("queue_resolve_conflict") && <ConflictDialog />}
      {hasPanes() && <DragLayer />}
      <MediaViewer />
      <DialogHost />
      <Toasts />
    </>
  );
  if (mobile) {
    const views: ShellView[] = [
      ...(hasPanes() ? [{ id: FILES_VIEW, label: "Files", render: () => <PhoneFiles /> }] : []),
      ...bottomViews(orgViews).filter((v) => !v.persistent),
    ];
    return <PhoneShell views={views} update={update} overlays={overlays} covered={covered} />;
  }
  return (
    <div className="frame">
      {/* Behind the organisation's gate or lock screen nothing of the window can be reached. */}
      <div className="frame-app" inert={covered || undefined}>
        {update}
        <Toolbar />
        <TabRow />
        <MainArea />
        <StatusBar />
      </div>
      {overlays}
    </div>
  );
}
