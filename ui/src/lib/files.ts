// What the file panes show and how they word it: the rows of a listing (hidden entries, the
// filter, the sort), the size, time and type texts, path joins and breadcrumbs, and the
// selection moves. Pure functions; the pane components hold the state.

export type EntryKind = "file" | "dir" | "symlink" | "other";

export interface Entry {
  name: string;
  path: string;
  kind: EntryKind;
  size: number;
  modified: number | null;
  permissions: string | null;
  hidden: boolean;
  owner: string | null;
  group: string | null;
}

export interface Listing {
  path: string;
  parent: string | null;
  entries: Entry[];
}

export type SortKey = "name" | "size" | "kind" | "modified";
export type SortDir = "asc" | "desc";
export type MediaKind = "image" | "video" | "audio";

/** "item" for 1, "items" otherwise (likewise any word given). */
export function plural(n: number, word: string): string {
  return `${word}${n === 1 ? "" : "s"}`;
}

/** The test the filter field makes of a name: a '*' / '?' pattern over the whole name, else a substring. */
export function nameFilter(filter: string): ((name: string) => boolean) | null {
  const f = filter.trim().toLowerCase();
  if (!f) return null;
  if (!/[*?]/.test(f)) return (name) => name.toLowerCase().includes(f);
  const body = [...f].map((c) => (c === "*" ? ".*" : c === "?" ? "." : c.replace(/[.+^${}()|[\]\\/-]/g, "\\$&"))).join("");
  const re = new RegExp(`^${body}$`, "s");
  return (name) => re.test(name.toLowerCase());
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** The name comparison of the panes: numbers by value, case and accents ignored. */
export const compareNames = collator.compare;

// Sort keys that order printable ASCII names exactly as the collator does, so that a folder of
// 100,000 names sorts with plain text comparisons instead of 1.7 million collator calls. Each
// character becomes its rank among the printable characters as the collator itself orders them
// (case folded, as the collator folds it); each run of digits becomes the digit block's rank,
// its length without leading zeros and its digits, so numbers compare by value. The keys are
// used only when the collator has no contractions among letter pairs (a locale where "ch" or
// "aa" sorts as a letter of its own keeps the collator for everything).

const KEY_BASE = 0x100;
/** Rank by character code (printable ASCII), -1 for characters that need the collator. */
let ranks: Int16Array | null | undefined;

function rankTable(c: Intl.Collator): Int16Array | null {
  const chars: string[] = [];
  for (let i = 0x20; i < 0x7f; i++) if (i < 0x30 || i > 0x39) chars.push(String.fromCharCode(i));
  chars.push("0");
  chars.sort(c.compare);
  const table = new Int16Array(128).fill(-1);
  let rank = 0;
  chars.forEach((ch, i) => {
    if (i > 0 && c.compare(chars[i - 1], ch) !== 0) rank++;
    table[ch.charCodeAt(0)] = rank;
  });
  for (let d = 0x31; d <= 0x39; d++) table[d] = table[0x30];
  // Pairs of letters must sort as their characters do: no contractions, no expansions.
  const letters = "abcdefghijklmnopqrstuvwxyz";
  const pairs: string[] = [];
  for (const a of letters) for (const b of letters) pairs.push(a + b);
  pairs.push("a b", "a-b", "a_b", "ab1", "ab10", "ab2", "ab01", "a.b");
  const keyed = new Map(pairs.map((p) => [p, keyWith(table, p)!]));
  const byKey = [...pairs].sort((x, y) => (keyed.get(x)! < keyed.get(y)! ? -1 : keyed.get(x)! > keyed.get(y)! ? 1 : 0));
  const byCollator = [...pairs].sort(c.compare);
  for (let i = 0; i < pairs.length; i++) if (c.compare(byKey[i], byCollator[i]) !== 0) return null;
  return table;
}

const codes: number[] = [];

function keyWith(table: Int16Array, name: string): string | null {
  codes.length = 0;
  const n = name.length;
  for (let i = 0; i < n; i++) {
    const code = name.charCodeAt(i);
    if (code >= 0x30 && code <= 0x39) {
      let j = i;
      while (j < n && name.charCodeAt(j) >= 0x30 && name.charCodeAt(j) <= 0x39) j++;
      let start = i;
      while (start < j - 1 && name.charCodeAt(start) === 0x30) start++;
      codes.push(KEY_BASE + table[0x30], KEY_BASE + (j - start));
      for (let k = start; k < j; k++) codes.push(name.charCodeAt(k));
      i = j - 1;
      continue;
    }
    const r = code < 0x7f ? table[code] : -1;
    if (r < 0) return null;
    codes.push(KEY_BASE + r);
  }
  return String.fromCharCode.apply(null, codes);
}

/** The sort key of a name, or null when the name (or the locale) needs the collator itself. */
export function nameKey(name: string): string | null {
  if (ranks === undefined) ranks = rankTable(collator);
  return ranks ? keyWith(ranks, name) : null;
}

/** The sort keys of the entries' names, or null when one of them needs the collator. */
function nameKeys(entries: readonly Entry[]): string[] | null {
  const keys: string[] = new Array(entries.length);
  for (let i = 0; i < entries.length; i++) {
    const k = nameKey(entries[i].name);
    if (k === null) return null;
    keys[i] = k;
  }
  return keys;
}

/** By name with sort keys: one native sort of tagged texts (group, key, position), no comparator. */
function sortByNameKeys(entries: readonly Entry[], keys: string[], dir: SortDir): Entry[] {
  const n = entries.length;
  const width = String(n).length;
  const tagged: string[] = new Array(n);
  for (let i = 0; i < n; i++) {
    // Descending reverses each group below; the position is reversed first so that entries with
    // equal keys keep the listing's order either way.
    const pos = dir === "asc" ? i : n - 1 - i;
    tagged[i] = (entries[i].kind === "dir" ? "\u0001" : "\u0002") + keys[i] + "\u0000" + String(pos).padStart(width, "0");
  }
  tagged.sort();
  const index = (t: string) => {
    const pos = Number(t.slice(t.length - width));
    return dir === "asc" ? pos : n - 1 - pos;
  };
  const out: Entry[] = tagged.map((t) => entries[index(t)]);
  if (dir === "desc") {
    const dirs = out.filter((e) => e.kind === "dir").length;
    return [...out.slice(0, dirs).reverse(), ...out.slice(dirs).reverse()];
  }
  return out;
}

/** The extension that the Type column and the kind sort use: after the last '.', unless that is the first character. */
export function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

/** Folders first (also descending); within each group by the key, equal keys by name, descending reversed. */
export function sortEntries(entries: readonly Entry[], key: SortKey, dir: SortDir): Entry[] {
  const sign = dir === "asc" ? 1 : -1;
  const isDir = (e: Entry) => e.kind === "dir";
  let byKey: (a: Entry, b: Entry) => number;
  switch (key) {
    case "size":
      byKey = (a, b) => a.size - b.size;
      break;
    case "modified":
      byKey = (a, b) => (a.modified ?? 0) - (b.modified ?? 0);
      break;
    case "kind": {
      const kinds = new Map<Entry, string>();
      for (const e of entries) kinds.set(e, isDir(e) ? "" : extension(e.name).toLowerCase());
      byKey = (a, b) => {
        const x = kinds.get(a)!;
        const y = kinds.get(b)!;
        return x === y ? 0 : x < y ? -1 : 1;
      };
      break;
    }
    default:
      byKey = () => 0;
  }
  const keys = nameKeys(entries);
  if (key === "name" && keys) return sortByNameKeys(entries, keys, dir);
  const rank = new Map<Entry, number>();
  if (keys) sortByNameKeys(entries, keys, "asc").forEach((e, i) => rank.set(e, i));
  const byName = keys ? (a: Entry, b: Entry) => rank.get(a)! - rank.get(b)! : (a: Entry, b: Entry) => compareNames(a.name, b.name);
  return [...entries].sort((a, b) => {
    const da = isDir(a);
    if (da !== isDir(b)) return da ? -1 : 1;
    return sign * (byKey(a, b) || byName(a, b));
  });
}

export interface Rows {
  rows: Entry[];
  /** Entries left out by the hidden rule or the filter. */
  dropped: number;
}

/** The rows of a listing: hidden ones unless shown, those the filter keeps, sorted. */
export function visibleRows(entries: readonly Entry[], showHidden: boolean, filter: string, key: SortKey, dir: SortDir): Rows {
  const test = nameFilter(filter);
  const kept = entries.filter((e) => (showHidden || !e.hidden) && (!test || test(e.name)));
  return { rows: sortEntries(kept, key, dir), dropped: entries.length - kept.length };
}

/** A click on a column header: the same key reverses the direction, another starts ascending. */
export function nextSort(current: { key: SortKey; dir: SortDir }, clicked: SortKey): { key: SortKey; dir: SortDir } {
  if (current.key === clicked) return { key: clicked, dir: current.dir === "asc" ? "desc" : "asc" };
  return { key: clicked, dir: "asc" };
}

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

let numberFormats: Intl.NumberFormat[] | null = null;

export function sizeText(size: number | null | undefined): string {
  if (size === null || size === undefined || !Number.isFinite(size)) return "";
  if (size < 1024) return `${size} B`;
  let v = size;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  numberFormats ??= [0, 1].map((d) => new Intl.NumberFormat(undefined, { minimumFractionDigits: d, maximumFractionDigits: d }));
  return `${numberFormats[v < 10 ? 1 : 0].format(v)} ${UNITS[i]}`;
}

let timeFormat: Intl.DateTimeFormat | null = null;

export function timeText(seconds: number | null | undefined): string {
  if (!seconds) return "";
  timeFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" });
  return timeFormat.format(new Date(seconds * 1000));
}

export function typeText(e: Pick<Entry, "kind" | "name">): string {
  if (e.kind === "dir") return "Folder";
  if (e.kind === "symlink") return "Link";
  if (e.kind === "other") return "Special";
  const ext = extension(e.name);
  return ext ? `${ext.toUpperCase()} file` : "File";
}

/** A folder and a name: '/' for remote paths; a local folder written with '\' only keeps '\'. */
export function joinPath(folder: string, name: string, local = false): string {
  const sep = local && folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.endsWith(sep) ? `${folder}${name}` : `${folder}${sep}${name}`;
}

/** The last component of a path, either separator. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at >= 0 ? trimmed.slice(at + 1) : trimmed;
}

/** The folder part of a path ("/" when nothing remains); `anySep` also splits at '\'. */
export function folderOf(path: string, anySep = false): string {
  const at = anySep ? Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) : path.lastIndexOf("/");
  return at > 0 ? path.slice(0, at) : "/";
}

const MEDIA: Record<string, MediaKind> = {};
for (const x of ["jpg", "jpeg", "jfif", "png", "gif", "webp", "avif", "bmp", "ico", "svg"]) MEDIA[x] = "image";
for (const x of ["mp4", "m4v", "mov", "webm", "ogv"]) MEDIA[x] = "video";
for (const x of ["mp3", "m4a", "aac", "wav", "ogg", "oga", "flac"]) MEDIA[x] = "audio";

export function mediaKind(name: string): MediaKind | null {
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? MEDIA[name.slice(dot + 1).toLowerCase()] ?? null : null;
}

export interface Crumb {
  label: string;
  path: string;
}

/** "/" and every cumulative segment; a local drive-letter or "\\" path splits at '\'. */
export function breadcrumbs(path: string, local: boolean): Crumb[] {
  if (local && (/^[A-Za-z]:/.test(path) || path.startsWith("\\\\"))) {
    const unc = path.startsWith("\\\\");
    const parts = path.split("\\").filter(Boolean);
    const crumbs: Crumb[] = [];
    let acc = unc ? "\\\\" : "";
    parts.forEach((p, i) => {
      acc = i === 0 ? `${acc}${p}` : `${acc}\\${p}`;
      crumbs.push({ label: p, path: i === 0 && !unc ? `${acc}\\` : acc });
    });
    return crumbs;
  }
  const crumbs: Crumb[] = [{ label: "/", path: "/" }];
  let acc = "";
  for (const p of path.split("/").filter(Boolean)) {
    acc = `${acc}/${p}`;
    crumbs.push({ label: p, path: acc });
  }
  return crumbs;
}

/** The footer: the selection with its size, or the count with what the rules hid. */
export function footerText(rows: readonly Entry[], selected: ReadonlySet<string>, dropped: number): string {
  if (selected.size > 0) {
    let total = 0;
    for (const e of rows) if (e.kind === "file" && selected.has(e.path)) total += e.size;
    return `${selected.size} selected${total ? ` · ${sizeText(total)}` : ""}`;
  }
  return `${rows.length} ${plural(rows.length, "item")}${dropped ? ` (${dropped} hidden)` : ""}`;
}

// Selection: a set of paths, the anchor of a Shift range and the keyboard cursor (row indexes).

export interface Selection {
  selected: ReadonlySet<string>;
  anchor: number | null;
  cursor: number | null;
}

export const noSelection: Selection = { selected: new Set(), anchor: null, cursor: null };

function range(rows: readonly Entry[], a: number, b: number): Set<string> {
  const out = new Set<string>();
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) out.add(rows[i].path);
  return out;
}

/** A click on row `index`: alone, a Shift range from the anchor, or (Ctrl) a toggle. */
export function clickSelect(sel: Selection, rows: readonly Entry[], index: number, mods: { shift?: boolean; toggle?: boolean }): Selection {
  const path = rows[index].path;
  if (mods.shift && sel.anchor !== null && sel.anchor < rows.length) {
    return { selected: range(rows, sel.anchor, index), anchor: sel.anchor, cursor: index };
  }
  if (mods.toggle) {
    const next = new Set(sel.selected);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return { selected: next, anchor: index, cursor: index };
  }
  return { selected: new Set([path]), anchor: index, cursor: index };
}

/** The cursor moved to `index` (clamped) by a key: selects that row, or the range from the anchor with Shift. */
export function moveCursor(sel: Selection, rows: readonly Entry[], index: number, shift: boolean): Selection {
  if (rows.length === 0) return noSelection;
  const to = Math.max(0, Math.min(rows.length - 1, index));
  if (shift) {
    const anchor = sel.anchor ?? sel.cursor ?? to;
    return { selected: range(rows, anchor, to), anchor, cursor: to };
  }
  return { selected: new Set([rows[to].path]), anchor: to, cursor: to };
}

/** Where a key takes the cursor, or null for a key that does not move it. */
export function cursorTarget(key: string, cursor: number | null, count: number): number | null {
  const at = cursor ?? -1;
  switch (key) {
    case "ArrowDown":
      return at + 1;
    case "ArrowUp":
      return cursor === null ? 0 : at - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "PageDown":
      return at + 15;
    case "PageUp":
      return cursor === null ? 0 : at - 15;
    default:
      return null;
  }
}

export function selectAll(rows: readonly Entry[], sel: Selection): Selection {
  return { selected: new Set(rows.map((e) => e.path)), anchor: sel.anchor, cursor: sel.cursor };
}

/** The selected entries in row order. */
export function selectedEntries(rows: readonly Entry[], selected: ReadonlySet<string>): Entry[] {
  return selected.size === 0 ? [] : rows.filter((e) => selected.has(e.path));
}
