// The review before a save: a line diff of the last read or saved text against the text under
// review. The lines both texts share at their start and end are set aside; between them the
// longest common sequence of equal lines decides what was removed and added, an added line
// listed first where either could come first. Past 4,000,000 line pairs the middle counts as
// wholly removed and added. Unchanged lines more than 3 lines from a change fold into one row,
// and at most 5,000 rows are shown.

export type DiffRow =
  | { kind: "same" | "add" | "remove"; text: string; oldLine: number | null; newLine: number | null }
  | { kind: "fold"; text: string }
  | { kind: "more"; text: string };

export interface LineDiff {
  added: number;
  removed: number;
  rows: DiffRow[];
}

export const PAIR_CAP = 4_000_000;
export const ROW_CAP = 5_000;
const CONTEXT = 3;

export type Op = { kind: "same" | "add" | "remove"; text: string; oldLine: number | null; newLine: number | null };

/** The edit script of the middle parts: the longest common sequence, added lines first on ties. */
function middleOps(a: string[], b: string[], oldStart: number, newStart: number): Op[] {
  const n = a.length;
  const m = b.length;
  const ops: Op[] = [];
  if (n * m > PAIR_CAP) {
    for (let i = 0; i < n; i++) ops.push({ kind: "remove", text: a[i], oldLine: oldStart + i, newLine: null });
    for (let j = 0; j < m; j++) ops.push({ kind: "add", text: b[j], oldLine: null, newLine: newStart + j });
    return ops;
  }
  // lcs[i * (m + 1) + j]: the longest common sequence of a[i..] and b[j..].
  const w = m + 1;
  const lcs = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      ops.push({ kind: "same", text: a[i], oldLine: oldStart + i, newLine: newStart + j });
      i++;
      j++;
    } else if (j < m && (i >= n || lcs[i * w + j + 1] >= lcs[(i + 1) * w + j])) {
      ops.push({ kind: "add", text: b[j], oldLine: null, newLine: newStart + j });
      j++;
    } else {
      ops.push({ kind: "remove", text: a[i], oldLine: oldStart + i, newLine: null });
      i++;
    }
  }
  return ops;
}

function foldText(count: number): string {
  return `${count} unchanged line${count > 1 ? "s" : ""}`;
}

/** The whole edit script of `before` against `after`: shared start and end lines as they stand,
 * the middle by `middleOps`. */
export function editScript(before: string, after: string): Op[] {
  const a = before.split("\n");
  const b = after.split("\n");
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
  const ops: Op[] = [];
  for (let i = 0; i < start; i++) ops.push({ kind: "same", text: a[i], oldLine: i + 1, newLine: i + 1 });
  ops.push(...middleOps(a.slice(start, a.length - end), b.slice(start, b.length - end), start + 1, start + 1));
  for (let k = end; k > 0; k--) {
    const i = a.length - k;
    const j = b.length - k;
    ops.push({ kind: "same", text: a[i], oldLine: i + 1, newLine: j + 1 });
  }
  return ops;
}

/** The ops within `context` lines of a change, in order; each run of other lines becomes one
 * `fold(count)` in its place. */
export function foldUnchanged<T>(ops: Op[], context: number, fold: (count: number) => T): (Op | T)[] {
  const near = new Array<boolean>(ops.length).fill(false);
  let last = -Infinity;
  for (let k = 0; k < ops.length; k++) {
    if (ops[k].kind !== "same") last = k;
    if (k - last <= context) near[k] = true;
  }
  last = Infinity;
  for (let k = ops.length - 1; k >= 0; k--) {
    if (ops[k].kind !== "same") last = k;
    if (last - k <= context) near[k] = true;
  }
  const rows: (Op | T)[] = [];
  let folded = 0;
  for (let k = 0; k < ops.length; k++) {
    if (near[k]) {
      if (folded) rows.push(fold(folded));
      folded = 0;
      rows.push(ops[k]);
    } else {
      folded++;
    }
  }
  if (folded) rows.push(fold(folded));
  return rows;
}

export function lineDiff(before: string, after: string): LineDiff {
  const ops = editScript(before, after);
  let added = 0;
  let removed = 0;
  for (const op of ops) {
    if (op.kind === "add") added++;
    else if (op.kind === "remove") removed++;
  }
  if (added === 0 && removed === 0) return { added, removed, rows: [] };
  const rows: DiffRow[] = foldUnchanged(ops, CONTEXT, (count): DiffRow => ({ kind: "fold", text: foldText(count) }));
  if (rows.length > ROW_CAP) {
    const left = rows.length - ROW_CAP;
    rows.length = ROW_CAP;
    rows.push({ kind: "more", text: `… ${left} more lines not shown` });
  }
  return { added, removed, rows };
}

/** The header line of the review. */
export function reviewSummary(d: LineDiff): string {
  return `+${d.added} −${d.removed} lines · nothing is written until you choose Confirm save`;
}
