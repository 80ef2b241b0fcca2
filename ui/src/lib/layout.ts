import { readStored, writeStored } from "./theme";

export const SPLIT_KEY = "jyr.split";
export const BOTTOM_KEY = "jyr.bottom";
export const PANES_KEY = "jyr.panes";

/** Width of the left pane in percent of the main area: 20 to 80. */
export function clampSplit(percent: number): number {
  if (!Number.isFinite(percent)) return 50;
  return Math.min(80, Math.max(20, percent));
}

export const BOTTOM_MIN = 120;
export const BOTTOM_DEFAULT = 300;
/** The rows each of the two panes shows at least while the user has not chosen the panel's height. */
export const PANE_ROWS_BY_DEFAULT = 10;

/** Height of the bottom panel: at least 120 px, at most the main area less 160 px. */
export function clampBottom(px: number, mainHeight: number): number {
  const max = Math.max(BOTTOM_MIN, mainHeight - 160);
  if (!Number.isFinite(px)) return Math.min(BOTTOM_DEFAULT, max);
  return Math.min(max, Math.max(BOTTOM_MIN, Math.round(px)));
}

/**
 * Height of the bottom panel while the user has not chosen one: 300 px where the main area has
 * room for it, less where a smaller window needs the height for the panes (`paneNeed`: what a pane
 * takes around its rows, its ten rows and the splitter), and only its row of tabs (`tabsHeight`)
 * where not even 120 px are left.
 */
export function defaultBottom(mainHeight: number, paneNeed: number, tabsHeight: number): number {
  const room = Math.floor(mainHeight - paneNeed);
  if (room >= BOTTOM_MIN) return Math.min(BOTTOM_DEFAULT, room);
  return Math.ceil(tabsHeight);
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
  /** The height the user chose by the splitter, or null while it was never moved. */
  bottom: (): number | null => {
    const n = storedNumber(BOTTOM_KEY, NaN);
    return Number.isFinite(n) ? n : null;
  },
  setBottom: (v: number) => writeStored(BOTTOM_KEY, String(Math.round(v))),
  panes: () => clampPaneCount(storedNumber(PANES_KEY, 2)),
};
