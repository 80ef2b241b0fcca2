// The line diff of a proposed text change, as the assistant panel shows it.

export interface DiffLine {
  kind: "add" | "remove" | "keep" | "skip";
  text: string;
}

const LCS_LIMIT = 4_000_000;
const CONTEXT = 2;
const SHOWN = 200;

function unchanged(n: number): string {
  return `${n} unchanged line${n === 1 ? "" : "s"}`;
}

/** Every line of the middle parts as kept, added or removed, longest common subsequence first. */
function middleOps(a: string[], b: string[]): DiffLine[] {
  if (a.length * b.length > LCS_LIMIT) {
    return [...a.map((text) => ({ kind: "remove" as const, text })), ...b.map((text) => ({ kind: "add" as const, text }))];
  }
  const n = a.length;
  const m = b.length;
  // table[i][j]: the longest common subsequence of a[i..] and b[j..].
  const table: Uint32Array[] = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
    }
  }
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      out.push({ kind: "keep", text: a[i] });
      i++;
      j++;
    } else if (j < m && (i >= n || table[i][j + 1] >= table[i + 1][j])) {
      out.push({ kind: "add", text: b[j] });
      j++;
    } else {
      out.push({ kind: "remove", text: a[i] });
      i++;
    }
  }
  return out;
}

/**
 * The diff of `before` (none for a new file) and `after`: changed lines with two lines of context,
 * runs of other lines as "{n} unchanged line(s)", at most 200 lines and then "… {n} more lines";
 * "No changes." when nothing differs.
 */
export function lineDiff(before: string | null, after: string): DiffLine[] {
  const b = after.split("\n");
  let ops: DiffLine[];
  if (before === null) {
    ops = b.map((text) => ({ kind: "add", text }));
  } else {
    const a = before.split("\n");
    let head = 0;
    while (head < a.length && head < b.length && a[head] === b[head]) head++;
    let tail = 0;
    while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
    ops = [
      ...a.slice(0, head).map((text) => ({ kind: "keep" as const, text })),
      ...middleOps(a.slice(head, a.length - tail), b.slice(head, b.length - tail)),
      ...a.slice(a.length - tail).map((text) => ({ kind: "keep" as const, text })),
    ];
  }
  if (!ops.some((o) => o.kind !== "keep")) return [{ kind: "skip", text: "No changes." }];

  const near = new Array<boolean>(ops.length).fill(false);
  ops.forEach((o, i) => {
    if (o.kind === "keep") return;
    for (let k = Math.max(0, i - CONTEXT); k <= Math.min(ops.length - 1, i + CONTEXT); k++) near[k] = true;
  });
  const shown: DiffLine[] = [];
  let run = 0;
  for (let i = 0; i < ops.length; i++) {
    if (near[i]) {
      if (run > 0) shown.push({ kind: "skip", text: unchanged(run) });
      run = 0;
      shown.push(ops[i]);
    } else {
      run++;
    }
  }
  if (run > 0 && shown.length > 0) shown.push({ kind: "skip", text: unchanged(run) });
  if (shown.length > SHOWN) {
    const rest = shown.length - SHOWN;
    return [...shown.slice(0, SHOWN), { kind: "skip", text: `… ${rest} more lines` }];
  }
  return shown;
}

/** A diff line as text: "+ " added, "- " removed, two spaces kept, skipped runs as they stand. */
export function diffText(line: DiffLine): string {
  if (line.kind === "add") return `+ ${line.text}`;
  if (line.kind === "remove") return `- ${line.text}`;
  if (line.kind === "keep") return `  ${line.text}`;
  return line.text;
}
