// The toolbar's Tools menu: opens the tool windows of the views this program has.
import { useEffect, useRef, useState } from "react";
import { has } from "../lib/commands";
import { uiStore } from "../lib/store";
import "./tools.css";

interface ToolEntry {
  label: string;
  open: () => void;
}

function entries(): ToolEntry[] {
  const list: ToolEntry[] = [];
  // The store keeps one open tool window.
  const open = (kind: string) => () => uiStore.setState({ tool: { kind } });
  if (has("compare_folders", "sync_folders")) list.push({ label: "Compare & sync folders…", open: open("compare") });
  if (has("schedules_list", "schedule_save", "schedule_delete", "schedule_run_now"))
    list.push({ label: "Scheduled jobs…", open: open("schedules") });
  if (has("get_settings", "save_settings")) list.push({ label: "Auto-upload on save…", open: open("auto-upload") });
  if (has("safe_net_sites", "safe_net_list", "safe_net_restore", "safe_net_purge"))
    list.push({ label: "JYR Safe Net…", open: () => uiStore.setState((s) => ({ tool: { kind: "safeNet", profileId: s.tabs.find((t) => t.id === s.activeTabId)?.profileId ?? null } })) });
  return list;
}

export function ToolsMenu() {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const list = entries();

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

  if (list.length === 0) return null;
  return (
    <div className="tools-menu" ref={ref}>
      <button type="button" className="btn" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        Tools
      </button>
      {open && (
        <div className="menu" role="menu">
          {list.map((e) => (
            <button
              key={e.label}
              type="button"
              role="menuitem"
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
