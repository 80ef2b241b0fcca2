// Dragging entries between and inside the file panes: the drag in progress (one per page) and
// the panes that can take a drop. Each pane registers under a key of its own.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { DragPlan, DropTarget } from "./fileRules";
import type { Entry } from "./files";
import type { Side } from "./transfers";

export interface PaneSlot {
  tabId: string;
  side: Side;
}

export interface DragState {
  from: (PaneSlot & { key: string }) | null;
  entries: Entry[];
  x: number;
  y: number;
  plan: DragPlan;
  /** The highlighted target: the pane's key and the folder under the pointer. */
  over: { pane: string; folder: string } | null;
  /** The pane the plan drops into. */
  target: PaneSlot | null;
  /** The pane under a file drag from the desktop. */
  osOver: string | null;
}

export const dragStore = createStore<DragState>()(() => ({
  from: null,
  entries: [],
  x: 0,
  y: 0,
  plan: { action: "none", reason: null },
  over: null,
  target: null,
  osOver: null,
}));

export function useDrag<T>(selector: (s: DragState) => T): T {
  return useStore(dragStore, selector);
}

const panes = new Map<string, PaneSlot>();

export function registerPane(key: string, slot: PaneSlot): () => void {
  panes.set(key, slot);
  return () => {
    if (panes.get(key) === slot) panes.delete(key);
  };
}

export function paneSlot(key: string): PaneSlot | undefined {
  return panes.get(key);
}

/** The pane and folder under a point: a folder row or crumb, else the pane's own folder. */
export function targetAt(x: number, y: number): { pane: string; folder: string | null } | null {
  const el = typeof document === "undefined" ? null : document.elementFromPoint(x, y);
  const paneEl = el?.closest<HTMLElement>("[data-pane-key]");
  if (!paneEl) return null;
  const folderEl = el?.closest<HTMLElement>("[data-drop-folder]");
  return { pane: paneEl.dataset.paneKey!, folder: folderEl?.dataset.dropFolder ?? null };
}

export type { DropTarget };
