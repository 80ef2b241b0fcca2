import { readStored, writeStored } from "./theme";

export const SPLIT_KEY = "jyr.split";
export const BOTTOM_KEY = "jyr.bottom";
export const PANES_KEY = "jyr.panes";

/** Width of the left pane in percent of the main area: 20 to 80. */
export function clampSplit(percent: number): number {
  if (!Number.isFinite(percent)) return 50;
  return Math.min(80, Math.max(20, percent));
}

/** Height of the bottom panel: at least 120 px, at most the main area less 160 px. */
export function clampBottom(px: number, mainHeight: number): number {
  const max = Math.max(120, mainHeight - 160);
  if (!Number.isFinite(px)) return Math.min(300, max);
  return Math.min(max, Math.max(120, Math.round(px)));
}

export function clampPaneCount(n: number): number {
  return Number.isInteger(n) && n >= 2 && n <= 4 ? n : 2;
}

function storedNumber(key: string, fallback: number): number {
  const raw = readStored(key);
  const n = raw === null ? NaN : Number(raw);
  return Number.isFinite(n) ? n : fallback;
}

export const layoutStorage = {
  split: () => clampSplit(storedNumber(SPLIT_KEY, 50)),
  setSplit: (v: number) => writeStored(SPLIT_KEY, String(clampSplit(v))),
  bottom: () => storedNumber(BOTTOM_KEY, 300),
  setBottom: (v: number) => writeStored(BOTTOM_KEY, String(Math.round(v))),
  panes: () => clampPaneCount(storedNumber(PANES_KEY, 2)),
};
