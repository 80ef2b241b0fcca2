// The breadcrumbs of a pane's folder. Every crumb shown is whole: where the bar is too narrow for
// all of them (three or four panes, a small window), the first ones fold into one "…" crumb that
// opens the folder above the first one still shown; the current folder always shows.
import { useLayoutEffect, useRef, useState } from "react";
import type { Crumb } from "../lib/files";

export interface BreadcrumbsProps {
  crumbs: Crumb[];
  /** The folder a dragged selection is over, to mark its crumb. */
  dropFolder: string | null;
  navigate: (path: string) => void;
}

export function Breadcrumbs({ crumbs, dropFolder, navigate }: BreadcrumbsProps) {
  const bar = useRef<HTMLElement>(null);
  const [folded, setFolded] = useState(0);
  const [width, setWidth] = useState(0);
  const key = crumbs.map((c) => c.path).join("\n");

  // A new path or width: all crumbs are laid out first, then as many leading ones fold as the bar needs.
  useLayoutEffect(() => setFolded(0), [key, width]);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || folded !== 0 || el.scrollWidth <= el.clientWidth + 0.5) return;
    const items = [...el.querySelectorAll<HTMLElement>("[data-crumb]")];
    const gap = parseFloat(getComputedStyle(el).columnGap) || 0;
    const room = el.clientWidth - 32;  // the "…" crumb
    let used = 0;
    let shown = 0;
    for (let i = items.length - 1; i >= 1; i--) {
      const w = items[i].getBoundingClientRect().width + gap;
      if (shown > 0 && used + w > room) break;
      used += w;
      shown++;
    }
    setFolded(Math.max(0, items.length - shown));
  }, [folded, key, width]);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const first = crumbs[folded];
  const above = folded > 0 ? crumbs[folded - 1] : null;
  return (
    <nav className="crumbs" aria-label="Folder path" ref={bar}>
      {above && (
        <button type="button" className="crumb folded" title={crumbs.slice(0, folded).map((c) => c.label).join(" › ")} aria-label={`Open ${above.path}`} data-drop-folder={above.path} onClick={() => navigate(above.path)}>
          …
        </button>
      )}
      {crumbs.slice(folded).map((c, i) => (
        <button
          key={c.path + (folded + i)}
          type="button"
          className={`crumb ${dropFolder === c.path ? "drop-target" : ""}`}
          data-crumb
          data-drop-folder={c.path}
          title={c === first && above ? c.path : undefined}
          onClick={() => navigate(c.path)}
        >
          {c.label}
        </button>
      ))}
    </nav>
  );
}
