// The toolbar's Tools menu: opens the tool windows of the views this program has.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { has } from "../lib/commands";
import { emit } from "../bridge";
import { uiStore, useUi } from "../lib/store";
import "./tools.css";

interface ToolEntry {
  label: string;
  open: () => void;
  disabled?: boolean;
}

function entries(connected: boolean): ToolEntry[] {
  const list: ToolEntry[] = [];
  // The store keeps one open tool window.
  const open = (kind: string) => () => uiStore.setState({ tool: { kind } });
  if (has("compare_folders", "sync_folders")) list.push({ label: "Compare & sync folders…", open: open("compare") });
  if (has("schedules_list", "schedule_save", "schedule_delete", "schedule_run_now"))
    list.push({ label: "Scheduled jobs…", open: open("schedules") });
  if (has("get_settings", "save_settings")) list.push({ label: "Auto-upload on save…", open: open("auto-upload") });
  if (has("terminal_open", "terminal_write", "terminal_resize", "terminal_close"))
    list.push({
      label: "Open terminal",
      disabled: !connected,
      open: () => {
        emit("jyr:show-terminal", null);
        emit("jyr:open-terminal", null);
      },
    });
  if (has("safe_net_sites", "safe_net_list", "safe_net_restore", "safe_net_purge"))
    list.push({ label: "JYR Safe Net…", open: () => uiStore.setState((s) => ({ tool: { kind: "safeNet", profileId: s.tabs.find((t) => t.id === s.activeTabId)?.profileId ?? null } })) });
  return list;
}

export function ToolsMenu() {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const connected = useUi((s) => s.tabs.find((t) => t.id === s.activeTabId)?.status === "connected");
  const list = entries(connected);

  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    const esc = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", away);
    document.addEventListener("keydown", esc);
    return () => {
      document.removeEventListener("mousedown", away);
      document.removeEventListener("keydown", esc);
    };
  }, [open]);

  // The menu opens under the button, and to its left where the window ends before the menu does.
  const menuRef = useRef<HTMLDivElement>(null);
  const [alignRight, setAlignRight] = useState(false);
  useLayoutEffect(() => {
    if (!open) return setAlignRight(false);
    const menu = menuRef.current;
    if (menu && !alignRight && menu.getBoundingClientRect().right > window.innerWidth - 8) setAlignRight(true);
  }, [open, alignRight]);

  if (list.length === 0) return null;
  return (
    <div className="tools-menu" ref={ref}>
      <button type="button" className="btn" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        Tools
      </button>
      {open && (
        <div className={`menu ${alignRight ? "to-left" : ""}`} role="menu" ref={menuRef}>
          {list.map((e) => (
            <button
              key={e.label}
              type="button"
              role="menuitem"
              disabled={e.disabled}
              onClick={() => {
                setOpen(false);
                e.open();
              }}
            >
              {e.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
