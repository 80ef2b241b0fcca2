// The shell on phones and narrow touch screens: a header with the menu and the count of running
// transfers, then one view at a time (the active tab's files first), and the same overlays as the
// frame. A tab that connects brings the files back.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { has } from "../lib/commands";
import { isMobile, screenFacts } from "../lib/platform";
import { takeSharedFiles, watchSharedFiles } from "../lib/sharedFiles";
import { runningCount } from "../lib/status";
import { uiStore, useUi, type Tab } from "../lib/store";
import type { Side } from "../lib/transfers";
import { FilePane } from "./FilePane";
import { IconGear, IconLogo, IconMenu, IconPlus, IconSites } from "./Icons";
import "./phone.css";

export interface ShellView {
  id: string;
  label: string;
  /** A count shown beside the label when above 0 (unread messages). */
  badge?: number;
  render: () => ReactNode;
  /** A view that stays mounted while another is shown (its state lives on); told whether it is shown. */
  persistent?: (shown: boolean) => ReactNode;
}

export const FILES_VIEW = "files";

// The program hands over shared files only where a share sheet exists; this build has no
// shared-upload window, so the files are asked for and the window is not opened.
const SHARED_UPLOAD_WINDOW = false;

/** Whether the page draws the phone shell; asked again whenever the window changes size. */
export function useMobileLayout(): boolean {
  const decide = () => {
    const f = screenFacts();
    return f !== null && isMobile(f);
  };
  const [mobile, setMobile] = useState(decide);
  useEffect(() => {
    const onResize = () => setMobile(decide());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  useEffect(() => {
    document.documentElement.classList.toggle("mobile", mobile);
  }, [mobile]);
  return mobile;
}

/** True when a tab is connected now that was not before (or is new and connected). */
export function tabConnected(before: Tab[], after: Tab[]): boolean {
  const was = new Map(before.map((t) => [t.id, t.status]));
  return after.some((t) => t.status === "connected" && was.get(t.id) !== "connected");
}

/** The active tab's files: this device or the connected site, one side at a time. */
export function PhoneFiles() {
  const tab = useUi((s) => s.tabs.find((t) => t.id === s.activeTabId));
  const status = tab?.status;
  const [side, setSide] = useState<Side>(status === "connected" ? "remote" : "local");
  useEffect(() => {
    if (status === "connected") setSide("remote");
  }, [status, tab?.id]);
  if (!tab) return null;
  const sides: [Side, string][] = [
    ["local", "This device"],
    ["remote", tab.profileId ? tab.title : "Server"],
  ];
  return (
    <div className="phone-files">
      <div className="phone-sides" role="group" aria-label="Side">
        {sides.map(([s, label]) => (
          <button key={s} type="button" className={side === s ? "on" : ""} aria-pressed={side === s} onClick={() => setSide(s)}>
            {label}
          </button>
        ))}
      </div>
      <FilePane key={`${tab.id}-${side}`} tabId={tab.id} side={side} paneKey={`phone-${side}`} />
    </div>
  );
}

interface PhoneMenuProps {
  views: ShellView[];
  current: string;
  onView: (id: string) => void;
  onClose: () => void;
}

export function PhoneMenu({ views, current, onView, onClose }: PhoneMenuProps) {
  const tabs = useUi((s) => s.tabs);
  const activeTabId = useUi((s) => s.activeTabId);
  const nav = useRef<HTMLElement>(null);
  const hasFiles = views.some((v) => v.id === FILES_VIEW);

  useEffect(() => {
    nav.current?.querySelector<HTMLButtonElement>("button")?.focus();
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const act = (f: () => void) => () => {
    f();
    onClose();
  };
  const s = uiStore.getState();
  return (
    <div className="phone-menu-backdrop" onClick={onClose}>
      <nav className="phone-menu" ref={nav} aria-label="Menu" onClick={(e) => e.stopPropagation()}>
        <div className="phone-menu-head">Views</div>
        {views.map((v) => (
          <button key={v.id} type="button" aria-current={v.id === current ? "page" : undefined} onClick={act(() => onView(v.id))}>
            {v.label}
            {v.badge ? <span className="badge">{v.badge}</span> : null}
          </button>
        ))}
        {hasFiles && (
          <>
            <div className="phone-menu-head">Sessions</div>
            {tabs.map((t) => (
              <button
                key={t.id}
                type="button"
                aria-current={t.id === activeTabId ? "true" : undefined}
                title={t.error ?? t.title}
                onClick={act(() => {
                  s.setActiveTab(t.id);
                  onView(FILES_VIEW);
                })}
              >
                <span className={`dot ${t.status}`} aria-label={t.status} />
                {t.title}
              </button>
            ))}
            <button type="button" onClick={act(() => (s.newTab(), onView(FILES_VIEW)))}>
              <IconPlus size={15} />
              New tab
            </button>
          </>
        )}
        <div className="phone-menu-sep" />
        <button type="button" onClick={act(() => s.setSiteManagerOpen(true))}>
          <IconSites />
          Site Manager
        </button>
        <button type="button" onClick={act(() => s.setSettingsOpen(true))}>
          <IconGear />
          Settings
        </button>
      </nav>
    </div>
  );
}

export interface PhoneShellProps {
  views: ShellView[];
  /** The update slot, drawn above the header. */
  update?: ReactNode;
  overlays: ReactNode;
  /** A screen of the organisation covers the shell: nothing of it can be reached. */
  covered?: boolean;
}

export function PhoneShell({ views, update, overlays, covered = false }: PhoneShellProps) {
  const [view, setView] = useState(views[0]?.id ?? "");
  const [menuOpen, setMenuOpen] = useState(false);
  const running = useUi((s) => runningCount(s.jobs));
  const menuButton = useRef<HTMLButtonElement>(null);
  const hasFiles = views.some((v) => v.id === FILES_VIEW);

  useEffect(() => {
    if (!hasFiles) return;
    return uiStore.subscribe((s, prev) => {
      if (s.tabs !== prev.tabs && tabConnected(prev.tabs, s.tabs)) setView(FILES_VIEW);
    });
  }, [hasFiles]);

  useEffect(() => watchSharedFiles(document, () => void takeSharedFiles(uiStore, SHARED_UPLOAD_WINDOW)), []);

  const current = views.find((v) => v.id === view) ?? views[0];
  const closeMenu = useCallback(() => {
    setMenuOpen(false);
    menuButton.current?.focus();
  }, []);
  return (
    <div className="phone-shell">
      <div className="frame-app" inert={covered || undefined}>
        {update}
        <header className="phone-header">
          <button
            ref={menuButton}
            type="button"
            className="btn ghost icon"
            aria-label="Menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((o) => !o)}
          >
            <IconMenu size={20} />
          </button>
          <h1>
            <IconLogo size={18} />
            JYR Transfer
          </h1>
          <span className="spacer" />
          {has("queue_list") && (
            <span className={`phone-running ${running > 0 ? "busy" : ""}`} title="Running transfers" data-running={running}>
              {running} running
            </span>
          )}
        </header>
        {current && views.length > 1 && <div className="phone-view-title">{current.label}</div>}
        <main className="phone-body">{current?.render()}</main>
        {menuOpen && <PhoneMenu views={views} current={current?.id ?? ""} onView={setView} onClose={closeMenu} />}
      </div>
      {overlays}
    </div>
  );
}
