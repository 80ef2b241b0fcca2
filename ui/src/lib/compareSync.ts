// The compare-and-sync view's rules: the rows of `compare_folders`, the plan of each row's
// action (the program's own table, so changing the direction plans again here), the texts of the
// table and the footer, the checks before comparing and the confirmation before a sync.
import { sizeText, timeText } from "./files";
import type { CompareOptions, Endpoint, SyncMode } from "./schedules";

export type { CompareOptions, Endpoint, SyncMode };
export type CompareBy = CompareOptions["compare_by"];
export type DiffStatus = "same" | "left_only" | "right_only" | "left_newer" | "right_newer" | "different" | "type_mismatch";
export type SyncAction = "skip" | "copy_right" | "copy_left" | "delete_left" | "delete_right";

export interface Side {
  is_dir: boolean;
  size: number;
  modified: number | null;
}

export interface DiffItem {
  rel_path: string;
  status: DiffStatus;
  left: Side | null;
  right: Side | null;
  action: SyncAction;
}

export interface SyncOutcome {
  queued: number;
  deleted: number;
  errors: string[];
}

export const DEFAULT_EXCLUDE = ".DS_Store, Thumbs.db, *.jyrpart";

export const COMPARE_BY_LABELS: Record<CompareBy, string> = {
  size_time: "Size and date (fast)",
  size: "Size only (server clocks differ)",
  checksum: "Contents, SHA-256 (slow, exact)",
};

export const STATUS_TEXT: Record<DiffStatus, string> = {
  same: "Same",
  left_only: "Only on left",
  right_only: "Only on right",
  left_newer: "Left is newer",
  right_newer: "Right is newer",
  different: "Different",
  type_mismatch: "File vs folder",
};

export const ACTION_LABELS: Record<SyncAction, string> = {
  skip: "Skip",
  copy_right: "Copy →",
  copy_left: "← Copy",
  delete_left: "Delete left",
  delete_right: "Delete right",
};

/** The action of one status under the plan (as the program plans it). */
export function planAction(status: DiffStatus, mode: SyncMode, deleteExtra: boolean): SyncAction {
  if (status === "same") return "skip";
  if (mode === "both") {
    if (status === "left_only" || status === "left_newer") return "copy_right";
    if (status === "right_only" || status === "right_newer") return "copy_left";
    return "skip";
  }
  const ltr = mode === "left_to_right";
  const sourceOnly = ltr ? "left_only" : "right_only";
  const targetOnly = ltr ? "right_only" : "left_only";
  const sourceNewer = ltr ? "left_newer" : "right_newer";
  const copy: SyncAction = ltr ? "copy_right" : "copy_left";
  if (status === sourceOnly || status === sourceNewer || status === "different") return copy;
  if (!deleteExtra) return "skip";
  return status === targetOnly ? (ltr ? "delete_right" : "delete_left") : copy;
}

/** Every row planned again: hand-made choices are replaced. The mirror flag is off for both ways. */
export function planRows(rows: readonly DiffItem[], mode: SyncMode, deleteExtra: boolean): DiffItem[] {
  const del = mode !== "both" && deleteExtra;
  return rows.map((r) => ({ ...r, action: planAction(r.status, mode, del) }));
}

/** The actions a row offers, in the list's order. */
export function actionsFor(row: Pick<DiffItem, "left" | "right">): SyncAction[] {
  const out: SyncAction[] = ["skip"];
  if (row.left) out.push("copy_right");
  if (row.right) out.push("copy_left", "delete_right");
  if (row.left) out.push("delete_left");
  return out;
}

/** "Set all differences to:" — every row that is not the same takes the action where it allows it, else skip. */
export function setAllDifferences(rows: readonly DiffItem[], action: SyncAction): DiffItem[] {
  return rows.map((r) => (r.status === "same" ? r : { ...r, action: actionsFor(r).includes(action) ? action : "skip" }));
}

/** A side cell: "Folder", the size and the modification time, or "—" when the side has nothing. */
export function sideText(side: Side | null): string {
  if (!side) return "—";
  if (side.is_dir) return "Folder";
  const time = timeText(side.modified);
  return time ? `${sizeText(side.size)} ${time}` : sizeText(side.size);
}

/** The leave-out text as patterns: split at commas, each part trimmed, empty parts dropped. */
export function splitPatterns(text: string): string[] {
  return text
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** Why Compare cannot start, or null. */
export function compareProblem(left: Endpoint, right: Endpoint): string | null {
  if (left.path.trim() === "" || right.path.trim() === "") return "Choose a folder on both sides.";
  if (left.profile_id === null && right.profile_id === null) return "Pick a site on at least one side.";
  return null;
}

export function trimmed(e: Endpoint): Endpoint {
  return { profile_id: e.profile_id, path: e.path.trim() };
}

export interface CompareRequest {
  left: Endpoint;
  right: Endpoint;
  options: CompareOptions;
  mode: SyncMode;
  deleteExtra: boolean;
}

/** The arguments of `compare_folders` for the view's choices. */
export function compareRequest(
  left: Endpoint,
  right: Endpoint,
  choice: { mode: SyncMode; compareBy: CompareBy; exclude: string; includeHidden: boolean; mirror: boolean },
): CompareRequest {
  return {
    left: trimmed(left),
    right: trimmed(right),
    options: {
      compare_by: choice.compareBy,
      tolerance_secs: 61,
      include_hidden: choice.includeHidden,
      exclude: splitPatterns(choice.exclude),
    },
    mode: choice.mode,
    deleteExtra: choice.mode === "both" ? false : choice.mirror,
  };
}

/** "{n} difference(s) · {r} → {right}, {l} → {left}" and ", {d} to delete" when some rows delete. */
export function footerText(rows: readonly DiffItem[], leftName: string, rightName: string): string {
  const diffs = rows.filter((r) => r.status !== "same").length;
  const toRight = rows.filter((r) => r.action === "copy_right").length;
  const toLeft = rows.filter((r) => r.action === "copy_left").length;
  const deletes = rows.filter((r) => r.action === "delete_left" || r.action === "delete_right").length;
  const text = `${diffs} difference(s) · ${toRight} → ${rightName}, ${toLeft} → ${leftName}`;
  return deletes > 0 ? `${text}, ${deletes} to delete` : text;
}

/** The rows a sync sends: those whose action is not skip. */
export function itemsToSync(rows: readonly DiffItem[]): DiffItem[] {
  return rows.filter((r) => r.action !== "skip");
}

/** The question asked before a sync that deletes, or null when nothing is deleted. */
export function deleteQuestion(items: readonly DiffItem[], left: Endpoint, right: Endpoint): string | null {
  const deletes = items.filter((r) => r.action === "delete_left" || r.action === "delete_right");
  if (deletes.length === 0) return null;
  const onThisComputer = deletes.some((r) => (r.action === "delete_left" ? left : right).profile_id === null);
  const where = onThisComputer ? " (files on this computer go to the Trash)" : " from the server permanently";
  return `${deletes.length} item(s) will be deleted${where}.`;
}

/** The notice after a sync, and whether it reports errors. */
export function outcomeText(o: SyncOutcome): { text: string; failed: boolean } {
  let text = `Sync started: ${o.queued} transfer(s) queued, ${o.deleted} deleted`;
  if (o.errors.length > 0) text += `, ${o.errors.length} failed: ${o.errors[0]}`;
  return { text: `${text}.`, failed: o.errors.length > 0 };
}
