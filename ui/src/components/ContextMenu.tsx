// The file pane's context menu: placed so that it fits the window, focused on its first enabled
// item; Up and Down cycle through the enabled items, Enter chooses, Escape, a press outside it
// or the window losing focus close it.
import { Fragment, useEffect, useRef, type KeyboardEvent } from "react";
import type { MenuAction, MenuItem } from "../lib/fileRules";

export interface ContextMenuProps {
  x: number;
  y: number;
  items: MenuItem[];
  place: (x: number, y: number, rows: number) => { left: number; top: number };
  onChoose: (action: MenuAction) => void;
  onClose: () => void;
}

export function ContextMenu({ x, y, items, place, onChoose, onClose }: ContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const rows = items.length + items.filter((i) => i.separatorAfter).length;
  const { left, top } = place(x, y, rows);

  const enabled = () => [...(ref.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? [])];

  useEffect(() => {
    // After the press that opened the menu has moved the focus (on Linux the menu opens on the press).
    enabled()[0]?.focus();
    const later = setTimeout(() => {
      if (!ref.current?.contains(document.activeElement)) enabled()[0]?.focus();
    }, 0);
    const outside = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) closeRef.current();
    };
    const blur = () => closeRef.current();
    document.addEventListener("mousedown", outside, true);
    window.addEventListener("blur", blur);
    return () => {
      clearTimeout(later);
      document.removeEventListener("mousedown", outside, true);
      window.removeEventListener("blur", blur);
    };
  }, []);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
    e.preventDefault();
    e.stopPropagation();
    const list = enabled();
    if (list.length === 0) return;
    const i = list.indexOf(document.activeElement as HTMLButtonElement);
    let next = 0;
    if (e.key === "ArrowDown") next = i < 0 || i === list.length - 1 ? 0 : i + 1;
    else if (e.key === "ArrowUp") next = i <= 0 ? list.length - 1 : i - 1;
    else if (e.key === "End") next = list.length - 1;
    list[next].focus();
  };

  return (
    <div ref={ref} className="context-menu" role="menu" style={{ left, top }} onKeyDown={onKey} onContextMenu={(e) => e.preventDefault()}>
      {items.map((item) => (
        <Fragment key={item.action}>
          <button type="button" role="menuitem" className="menu-item" disabled={!item.enabled} onClick={() => onChoose(item.action)}>
            {item.label}
          </button>
          {item.separatorAfter && <div className="menu-sep" role="separator" />}
        </Fragment>
      ))}
    </div>
  );
}
