import { describe, expect, it } from "vitest";
import {
  actionsFor,
  compareProblem,
  compareRequest,
  deleteQuestion,
  footerText,
  itemsToSync,
  outcomeText,
  planAction,
  planRows,
  setAllDifferences,
  sideText,
  splitPatterns,
  type DiffItem,
  type DiffStatus,
  type SyncAction,
  type SyncMode,
} from "./compareSync";

const here = (path: string) => ({ profile_id: null, path });
const site = (path: string) => ({ profile_id: "s1", path });
const file = { is_dir: false, size: 1, modified: null };
const row = (rel_path: string, status: DiffStatus, action: SyncAction, left = file as DiffItem["left"], right = file as DiffItem["right"]): DiffItem => ({
  rel_path,
  status,
  left,
  right,
  action,
});

// status: left_to_right, with delete, right_to_left, with delete, both (the program's own table)
const PLAN: [DiffStatus, SyncAction, SyncAction, SyncAction, SyncAction, SyncAction][] = [
  ["same", "skip", "skip", "skip", "skip", "skip"],
  ["left_only", "copy_right", "copy_right", "skip", "delete_left", "copy_right"],
  ["right_only", "skip", "delete_right", "copy_left", "copy_left", "copy_left"],
  ["left_newer", "copy_right", "copy_right", "skip", "copy_left", "copy_right"],
  ["right_newer", "skip", "copy_right", "copy_left", "copy_left", "copy_left"],
  ["different", "copy_right", "copy_right", "copy_left", "copy_left", "skip"],
  ["type_mismatch", "skip", "copy_right", "skip", "copy_left", "skip"],
];

describe("the plan", () => {
  it.each(PLAN)("%s follows the table in every direction", (status, ltr, ltrDel, rtl, rtlDel, both) => {
    const cols: [SyncMode, boolean, SyncAction][] = [
      ["left_to_right", false, ltr],
      ["left_to_right", true, ltrDel],
      ["right_to_left", false, rtl],
      ["right_to_left", true, rtlDel],
      ["both", false, both],
      ["both", true, both],
    ];
    for (const [mode, del, want] of cols) expect(planAction(status, mode, del), `${mode} ${del}`).toBe(want);
  });

  it("planning again replaces hand-made choices, and both ways never deletes", () => {
    const rows = [row("a", "right_only", "copy_left"), row("b", "same", "copy_right")];
    expect(planRows(rows, "left_to_right", true).map((r) => r.action)).toEqual(["delete_right", "skip"]);
    expect(planRows(rows, "both", true).map((r) => r.action)).toEqual(["copy_left", "skip"]);
  });
});

describe("row actions", () => {
  it.each([
    [file, file, ["skip", "copy_right", "copy_left", "delete_right", "delete_left"]],
    [file, null, ["skip", "copy_right", "delete_left"]],
    [null, file, ["skip", "copy_left", "delete_right"]],
  ] as const)("a row with left %j and right %j offers %j", (left, right, want) => {
    expect(actionsFor({ left, right })).toEqual(want);
  });

  it("set all differences uses the action where a row allows it, else skip, and leaves same rows alone", () => {
    const rows = [row("a", "left_only", "skip", file, null), row("b", "right_only", "skip", null, file), row("c", "same", "copy_right")];
    expect(setAllDifferences(rows, "copy_right").map((r) => r.action)).toEqual(["copy_right", "skip", "copy_right"]);
    expect(setAllDifferences(rows, "copy_left").map((r) => r.action)).toEqual(["skip", "copy_left", "copy_right"]);
  });
});

describe("texts", () => {
  it("a side is a folder, a size and time, or a dash", () => {
    expect(sideText(null)).toBe("—");
    expect(sideText({ is_dir: true, size: 0, modified: 1 })).toBe("Folder");
    expect(sideText({ is_dir: false, size: 2048, modified: null })).toBe("2.0 KB");
    expect(sideText({ is_dir: false, size: 10, modified: 1_700_000_000 })).toMatch(/^10 B \S/);
  });

  it("the footer counts differences, copies each way and deletions", () => {
    const rows = [
      row("a", "left_only", "copy_right"),
      row("b", "right_only", "delete_right"),
      row("c", "right_newer", "copy_left"),
      row("d", "same", "skip"),
    ];
    expect(footerText(rows, "This computer", "Web")).toBe("3 difference(s) · 1 → Web, 1 → This computer, 1 to delete");
    expect(footerText(rows.slice(0, 1), "L", "R")).toBe("1 difference(s) · 1 → R, 0 → L");
  });

  it("the sync notice reports the first error and whether any failed", () => {
    expect(outcomeText({ queued: 2, deleted: 1, errors: [] })).toEqual({ text: "Sync started: 2 transfer(s) queued, 1 deleted.", failed: false });
    expect(outcomeText({ queued: 0, deleted: 0, errors: ["/a: boom", "/b: bang"] })).toEqual({
      text: "Sync started: 0 transfer(s) queued, 0 deleted, 2 failed: /a: boom.",
      failed: true,
    });
  });
});

describe("compare and sync requests", () => {
  it("a blank folder or two sides on this computer are refused", () => {
    expect(compareProblem(here(" "), site("/r"))).toBe("Choose a folder on both sides.");
    expect(compareProblem(here("/a"), here("/b"))).toBe("Pick a site on at least one side.");
    expect(compareProblem(here("/a"), site("/b"))).toBeNull();
  });

  it("paths are trimmed, the leave-out text split, tolerance 61, and both ways sends no mirror", () => {
    const req = compareRequest(here(" /a "), site("/r "), { mode: "both", compareBy: "size", exclude: " .DS_Store, ,*.tmp,", includeHidden: true, mirror: true });
    expect(req).toEqual({
      left: { profile_id: null, path: "/a" },
      right: { profile_id: "s1", path: "/r" },
      options: { compare_by: "size", tolerance_secs: 61, include_hidden: true, exclude: [".DS_Store", "*.tmp"] },
      mode: "both",
      deleteExtra: false,
    });
    expect(compareRequest(here("/a"), site("/r"), { mode: "left_to_right", compareBy: "size_time", exclude: "", includeHidden: false, mirror: true }).deleteExtra).toBe(true);
    expect(splitPatterns("")).toEqual([]);
  });

  it("only rows that are not skipped are sent", () => {
    expect(itemsToSync([row("a", "same", "skip"), row("b", "left_only", "copy_right")]).map((r) => r.rel_path)).toEqual(["b"]);
  });

  it("deletions are confirmed, naming the Trash when one falls on this computer", () => {
    const del = [row("a", "right_only", "delete_right"), row("b", "left_only", "delete_left")];
    expect(deleteQuestion([row("x", "left_only", "copy_right")], here("/l"), site("/r"))).toBeNull();
    expect(deleteQuestion(del, here("/l"), site("/r"))).toBe("2 item(s) will be deleted (files on this computer go to the Trash).");
    expect(deleteQuestion(del.slice(0, 1), here("/l"), site("/r"))).toBe("1 item(s) will be deleted from the server permanently.");
    expect(deleteQuestion(del.slice(1), site("/l"), { profile_id: "s2", path: "/r" })).toBe("1 item(s) will be deleted from the server permanently.");
  });
});
