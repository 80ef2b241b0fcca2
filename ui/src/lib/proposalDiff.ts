// The line diff of a proposed text change, as the assistant panel shows it: the editor review's
// edit script (lib/lineDiff), with two lines of context, runs of other lines as "{n} unchanged
// line(s)", at most 200 lines and then "… {n} more lines"; "No changes." when nothing differs.

import { editScript, foldUnchanged } from "./lineDiff";

export interface DiffLine {
  kind: "add" | "remove" | "keep" | "skip";
  text: string;
}

const CONTEXT = 2;
const SHOWN = 200;

function unchanged(n: number): string {
  return `${n} unchanged line${n === 1 ? "" : "s"}`;
}

/** The diff of `before` (none for a new file) and `after`. */
export function lineDiff(before: string | null, after: string): DiffLine[] {
  const ops =
    before === null
      ? after.split("\n").map((text) => ({ kind: "add" as const, text, oldLine: null, newLine: null }))
      : editScript(before, after);
  if (!ops.some((o) => o.kind !== "same")) return [{ kind: "skip", text: "No changes." }];
  const shown: DiffLine[] = foldUnchanged(ops, CONTEXT, (n): DiffLine => ({ kind: "skip", text: unchanged(n) })).map(
    (row) => ("oldLine" in row ? { kind: row.kind === "same" ? "keep" : row.kind, text: row.text } : row),
  );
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
