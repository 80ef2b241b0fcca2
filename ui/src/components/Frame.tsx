// The main window: update slot, toolbar, tabs, main area with panes and bottom panel, status
// bar, then the overlays. Views of subsystems that the program does not have are left out. On a
// phone the phone shell takes the frame's place, with the same views and overlays.
import { useEffect, useRef, useState } from "react";
import { listen } from "../bridge";
import { errorText, has } from "../lib/commands";
import { clampBottom, clampSplit, layoutStorage } from "../lib/layout";
import { onAuthPrompt, onOrg, onSitesChanged, untilUnmount } from "../lib/events";
import { uiStore, useUi } from "../lib/store";
import { AuthPrompts } from "./AuthPromptDialog";
import { CompareSyncTool } from "./CompareSyncDialog";
import { DialogHost } from "./Dialogs";
import { ConflictDialog } from "./ConflictDialog";
import { MediaViewer } from "./MediaViewer";
import { HistoryPanel } from "./HistoryPanel";
import { LogPanel } from "./LogPanel";
import { DragLayer, PaneArea } from "./PaneArea";
import { PaneTools } from "./PaneTools";
import { FILES_VIEW, PhoneFiles, PhoneShell, useMobileLayout, type ShellView } from "./PhoneShell";
import { QueuePanel } from "./QueuePanel";
import { modalIsOpen } from "./ModalDialog";
import { applyWindowTheme, SettingsDialog } from "./SettingsDialog";
import { AiConnectionsDialog } from "./AiConnections";
import { AssistantPanel } from "./AssistantPanel";
import { SiteManager } from "./SiteManager";
import { Splitter } from "./Splitter";
import { StatusBar } from "./StatusBar";
import { TabRow } from "./TabRow";
import { Toasts } from "./Toasts";
import { Toolbar } from "./Toolbar";
import { ScheduleToolWindows } from "./ToolWindows";
import { UpdateNotice } from "./UpdateNotice";

/** The bottom panel's views that this program has, in their fixed order. */
function bottomViews(): ShellView[] {
  const views: ShellView[] = [];
  if (has("queue_list", "queue_pause", "queue_resume", "queue_cancel", "queue_remove", "queue_set_priority"))
    views.push({ id: "queue", label: "Transfers", render: () => <QueuePanel /> });
  if (has("history_list", "history_clear")) views.push({ id: "history", label: "History", render: () => <HistoryPanel /> });
  if (has("get_logs", "clear_logs")) views.push({ id: "log", label: "Message log", render: () => <LogPanel /> });
  if (has("ai_chat")) views.push({ id: "assistant", label: "AI Assistant", render: () => <AssistantPanel /> });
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

function useShortcuts() {
  useEffect(() => {
    const mac = /Mac/.test(navigator.platform) && !/Linux/.test(navigator.userAgent);
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutAction(e, mac);
      if (!action) return;
      e.preventDefault();
      if (modalIsOpen()) return;
      const s = uiStore.getState();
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
      onOrg((ev) => {
        const s = uiStore.getState();
        void (async () => {
          await s.loadOrg();
          await s.reloadProfiles().catch(() => undefined);
          if (ev?.type === "sites") s.toast("info", "Your department sites were updated.");
        })();
      }),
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

function MainArea() {
  const views = bottomViews();
  const panes = hasPanes();
  const [view, setView] = useState(views[0]?.id ?? "");
  const [split, setSplit] = useState(layoutStorage.split);
  const [bottom, setBottom] = useState(layoutStorage.bottom);
  const area = useRef<HTMLDivElement>(null);
  const [areaHeight, setAreaHeight] = useState(800);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setAreaHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const current = views.find((v) => v.id === view) ?? views[0];
  const bottomPanel = current && (
    <section className={`bottom-panel ${panes ? "" : "fill"}`} style={panes ? { height: clampBottom(bottom, areaHeight) } : undefined}>
      <div className="bottom-tabs" role="tablist" aria-label="Panels">
        {views.map((v) => (
          <button key={v.id} type="button" role="tab" aria-selected={v.id === current.id} onClick={() => setView(v.id)}>
            {v.label}
          </button>
        ))}
      </div>
      <div className="bottom-body" role="tabpanel">
        {current.render()}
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
              value={clampBottom(bottom, areaHeight)}
              onDrag={(y) => {
                const r = area.current!.getBoundingClientRect();
                setBottom(clampBottom(r.bottom - y, r.height));
              }}
              onStep={(d) => setBottom((v) => clampBottom(v - 20 * d, areaHeight))}
              onDone={() => setBottom((v) => (layoutStorage.setBottom(v), v))}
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
  useShortcuts();
  useFrameEvents();
  useStoredTheme();

  useEffect(() => {
    const s = uiStore.getState();
    s.init().then(
      () => void s.loadOrg(),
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
    const views: ShellView[] = [...(hasPanes() ? [{ id: FILES_VIEW, label: "Files", render: () => <PhoneFiles /> }] : []), ...bottomViews()];
    return <PhoneShell views={views} update={update} overlays={overlays} />;
  }
  return (
    <div className="frame">
      {update}
      <Toolbar />
      <TabRow />
      <MainArea />
      <StatusBar />
      {overlays}
    </div>
  );
}
