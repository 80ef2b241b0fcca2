// The arithmetic and texts of the tools a file pane opens: permission modes, the search form's
// query and status, and the kept copies of JYR Safe Net.
import { baseName, plural, type Entry, type EntryKind } from "./files";
import type { SearchEvent } from "./types";

// Permissions: a 9-bit mode, read 4, write 2, run 1 in each group of owner, group, everyone else.

const PERM_FORM = /^[r-][w-][xsStT-][r-][w-][xsStT-][r-][w-][xtTsS-]$/;

/** The mode of a nine-letter permission text, or null when it is not of that form. */
export function modeOf(text: string | null | undefined): number | null {
  if (!text || !PERM_FORM.test(text)) return null;
  let mode = 0;
  for (let i = 0; i < 9; i++) {
    const c = text[i];
    if (c !== "-" && c !== "S" && c !== "T") mode |= 1 << (8 - i);
  }
  return mode;
}

/** The folder mode: the run bit added wherever the read bit is set. */
export function folderMode(mode: number): number {
  return mode | ((mode & 0o444) >> 2);
}

export function octal(mode: number): string {
  return (mode & 0o777).toString(8).padStart(3, "0");
}

/** The mode the dialog starts from: the first entry's, else 755 for a folder and 644 otherwise. */
export function startMode(entries: Pick<Entry, "kind" | "permissions">[]): number {
  const first = entries[0];
  if (!first) return 0o644;
  return modeOf(first.permissions) ?? (first.kind === "dir" ? 0o755 : 0o644);
}

/** Typing into "Number": only 0 to 7, at most four; from three digits on it is the mode (nine bits). */
export function typedMode(text: string): { text: string; mode: number | null } {
  const kept = text.replace(/[^0-7]/g, "").slice(0, 4);
  return { text: kept, mode: kept.length >= 3 ? parseInt(kept, 8) & 0o777 : null };
}

/** The bit of a box in the grid: row 0 owner, 1 group, 2 everyone else; column 0 read, 1 write, 2 run. */
export function bitOf(row: number, column: number): number {
  return [4, 2, 1][column] << (3 * (2 - row));
}

/** An owner or group field: null when empty, the number, or undefined when it is not a whole number. */
export function idValue(text: string): number | null | undefined {
  const t = text.trim();
  if (!t) return null;
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n <= 0xffffffff ? n : undefined;
}

// Search.

export interface SearchForm {
  name: string;
  folder: string;
  kind: "" | "file" | "dir";
  /** Seconds back from now, 0 for any time. */
  span: number;
  minSize: string;
  maxSize: string;
  unit: number;
  skip: string;
  hidden: boolean;
}

export const SPANS: { label: string; seconds: number }[] = [
  { label: "Any time", seconds: 0 },
  { label: "Last 24 hours", seconds: 86_400 },
  { label: "Last 7 days", seconds: 604_800 },
  { label: "Last 30 days", seconds: 2_592_000 },
  { label: "Last year", seconds: 31_536_000 },
];

export const UNITS: { label: string; bytes: number }[] = [
  { label: "KB", bytes: 1024 },
  { label: "MB", bytes: 1024 * 1024 },
  { label: "GB", bytes: 1024 * 1024 * 1024 },
];

export interface SearchQuery {
  name: string;
  kind: EntryKind | null;
  min_size: number | null;
  max_size: number | null;
  modified_after: number | null;
  include_hidden: boolean;
  skip_dirs: string[];
}

function sizeValue(text: string, unit: number): number | null {
  const t = text.trim();
  if (!t) return null;
  const n = Number(t);
  return Number.isFinite(n) ? Math.round(n * unit) : null;
}

/** The arguments of search_start for the form, at `now` (Unix seconds). */
export function searchArgs(form: SearchForm, profileId: string | null, now: number): { place: { profile_id: string | null; path: string }; query: SearchQuery } {
  return {
    place: { profile_id: profileId, path: form.folder.trim() || "/" },
    query: {
      name: form.name,
      kind: form.kind || null,
      min_size: sizeValue(form.minSize, form.unit),
      max_size: sizeValue(form.maxSize, form.unit),
      modified_after: form.span ? Math.floor(now) - form.span : null,
      include_hidden: form.hidden,
      skip_dirs: form.skip.split(",").map((s) => s.trim()).filter(Boolean),
    },
  };
}

export type { SearchEvent };

/** The status line after an event of the search. */
export function searchStatus(ev: SearchEvent): string {
  if (ev.type === "batch") return `Looked in ${ev.folders_scanned} ${plural(ev.folders_scanned, "folder")}… ${ev.current}`;
  if (ev.error) return `Search failed: ${ev.error}`;
  if (ev.cancelled) return "Stopped.";
  const k = ev.errors.length;
  return k ? `Done. ${k} ${plural(k, "folder")} could not be read.` : "Done.";
}

/** The size fields take digits and '.' only. */
export function sizeInput(text: string): string {
  return text.replace(/[^0-9.]/g, "");
}

// JYR Safe Net.

export interface KeptCopy {
  path: string;
  original: string;
  name: string;
  action: string;
  at: number;
  is_dir: boolean;
  size: number;
}

export function actionText(action: string): string {
  return action === "deleted" ? "Deleted" : "Overwritten";
}

/** The toast after a restore: where it went, and a note when the place was taken. */
export function restoredText(answer: string, original: string, site?: string): string {
  const where = site ? ` on ${site}` : "";
  return `Restored ${baseName(answer)}${where}${answer === original ? "" : " (the current one was kept too)"}.`;
}

/** The copies of the browser: joined across sites, newest first (stable). */
export function joinCopies<T extends { at: number }>(lists: T[][]): T[] {
  return lists
    .flat()
    .map((c, i) => [c, i] as const)
    .sort((a, b) => b[0].at - a[0].at || a[1] - b[1])
    .map(([c]) => c);
}

/** The browser's search: the original path or the site name contains the text. */
export function matchCopy(copy: { original: string; siteName: string }, text: string): boolean {
  const t = text.trim().toLowerCase();
  return !t || copy.original.toLowerCase().includes(t) || copy.siteName.toLowerCase().includes(t);
}
