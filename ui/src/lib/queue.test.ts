import { beforeEach, describe, expect, it } from "vitest";
import {
  appendPage,
  clockText,
  conflictSiblings,
  etaText,
  firstConflict,
  folderSummary,
  jobAmounts,
  jobFileName,
  jobNote,
  queueGroups,
  queueLines,
  rowActions,
  siteText,
  splitTail,
  stateText,
  type HistoryEntry,
  type JobState,
  type QueueJob,
} from "./queue";
import { createUiStore, type UiState } from "./store";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { StoreApi } from "zustand/vanilla";

let seq = 0;
function job(over: Partial<QueueJob> = {}): QueueJob {
  seq++;
  return {
    id: `j${seq}`,
    parent_id: null,
    profile_id: "p1",
    dest_profile_id: null,
    direction: "upload",
    local_path: `/home/ann/f${seq}.txt`,
    remote_path: `/srv/f${seq}.txt`,
    is_dir: false,
    state: "queued",
    bytes_total: 100,
    bytes_done: 0,
    priority: 0,
    conflict_policy: "ask",
    attempts: 0,
    max_attempts: 3,
    next_attempt_at: null,
    error: null,
    error_code: null,
    conflict: null,
    created_at: 1000,
    finished_at: null,
    ...over,
  };
}

function map(...jobs: QueueJob[]): Record<string, QueueJob> {
  return Object.fromEntries(jobs.map((j) => [j.id, j]));
}

describe("the name a job is shown by", () => {
  it.each([
    ["upload names the local file", { direction: "upload", local_path: "/home/ann/report.pdf", remote_path: "/srv/x.pdf" }, "report.pdf"],
    ["download names the site's file", { direction: "download", local_path: "/home/ann/x", remote_path: "/data/in/photo.jpg" }, "photo.jpg"],
    ["copy names the source site's file", { direction: "copy", local_path: "/b/target", remote_path: "/a/source.bin" }, "source.bin"],
    ["separators at the end are ignored", { direction: "download", remote_path: "/data/in/" }, "in"],
    ["a backslash separates too", { direction: "upload", local_path: "C:\\Users\\ann\\notes.txt" }, "notes.txt"],
    ["mixed separators", { direction: "upload", local_path: "C:\\Users/ann\\deep/file" }, "file"],
    ["a path of separators only is shown whole", { direction: "download", remote_path: "//" }, "//"],
  ] as const)("%s", (_, over, name) => {
    expect(jobFileName(job(over as Partial<QueueJob>))).toBe(name);
  });
});

describe("queue rows", () => {
  it("folds files under their folder and orders both by priority, then by creation time", () => {
    const folder = job({ is_dir: true, created_at: 10, state: "completed", error_code: "EXPANDED" });
    const late = job({ parent_id: folder.id, created_at: 12 });
    const early = job({ parent_id: folder.id, created_at: 11 });
    const urgent = job({ parent_id: folder.id, created_at: 13, priority: 5 });
    const single = job({ created_at: 5 });
    const raised = job({ created_at: 20, priority: 1 });
    const groups = queueGroups(map(late, folder, single, early, urgent, raised));
    expect(groups.map((g) => g.job.id)).toEqual([raised.id, single.id, folder.id]);
    expect(groups[2].children.map((c) => c.id)).toEqual([urgent.id, early.id, late.id]);
    expect(groups[0].children).toEqual([]);
  });

  it("keeps the order of arrival between jobs of equal priority and time", () => {
    const a = job({ created_at: 7 });
    const b = job({ created_at: 7 });
    const c = job({ created_at: 7 });
    expect(queueGroups(map(c, a, b)).map((g) => g.job.id)).toEqual([c.id, a.id, b.id]);
  });

  it("shows a file whose folder job is not in the list as a row of its own", () => {
    const orphan = job({ parent_id: "gone" });
    expect(queueGroups(map(orphan)).map((g) => g.job.id)).toEqual([orphan.id]);
  });

  it("draws the files of open folders only, right under their folder", () => {
    const f1 = job({ is_dir: true, created_at: 1 });
    const f2 = job({ is_dir: true, created_at: 2 });
    const a = job({ parent_id: f1.id });
    const b = job({ parent_id: f2.id });
    const groups = queueGroups(map(f1, f2, a, b));
    const lines = (open: string[]) => queueLines(groups, new Set(open)).map((l) => `${l.child ? "  " : ""}${l.job.id}`);
    expect(lines([])).toEqual([f1.id, f2.id]);
    expect(lines([f1.id])).toEqual([f1.id, `  ${a.id}`, f2.id]);
    expect(lines([f1.id, f2.id])).toEqual([f1.id, `  ${a.id}`, f2.id, `  ${b.id}`]);
  });
});

describe("a folder row", () => {
  const expanded = () => job({ is_dir: true, state: "completed", error_code: "EXPANDED", error: "3 file(s) queued", bytes_total: null });

  it.each<[string, JobState[], JobState]>([
    ["any running file makes it running", ["completed", "active", "queued"], "active"],
    ["a file waiting for a choice comes before waiting ones", ["completed", "conflict", "queued"], "conflict"],
    ["files still to run", ["completed", "retry_wait"], "queued"],
    ["what is left is paused", ["paused", "completed"], "paused"],
    ["done but with a failure", ["completed", "failed"], "failed"],
    ["stopped part way", ["completed", "cancelled"], "cancelled"],
    ["every file done", ["completed", "completed"], "completed"],
  ])("%s", (_, states, shown) => {
    const folder = expanded();
    const kids = states.map((state) => job({ parent_id: folder.id, state }));
    expect(folderSummary({ job: folder, children: kids }, {}).state).toBe(shown);
  });

  it("is its own job while its files are being listed", () => {
    const folder = job({ is_dir: true, state: "active", bytes_total: null });
    const first = job({ parent_id: folder.id, state: "active" });
    expect(folderSummary({ job: folder, children: [first] }, {}).state).toBe("active");
    expect(stateText("active", true, true)).toBe("Listing files");
    expect(stateText("active", true, false)).toBe("Transferring");
  });

  it("adds up its files, live progress before the stored bytes, and counts what ended", () => {
    const folder = expanded();
    const done = job({ parent_id: folder.id, state: "completed", bytes_total: 100, bytes_done: 40 });
    const running = job({ parent_id: folder.id, state: "active", bytes_total: 200, bytes_done: 10 });
    const failed = job({ parent_id: folder.id, state: "failed", bytes_total: 50, bytes_done: 5 });
    const s = folderSummary({ job: folder, children: [done, running, failed] }, { [running.id]: { done: 150, total: 200, speed: 1000 } });
    expect(s).toMatchObject({ done: 100 + 150 + 5, total: 350, speed: 1000, files: 3, completed: 1, failed: 1 });
  });

  it("has no total while one of its files has an unknown size", () => {
    const folder = expanded();
    const s = folderSummary({ job: folder, children: [job({ parent_id: folder.id }), job({ parent_id: folder.id, bytes_total: null })] }, {});
    expect(s.total).toBeNull();
  });
});

describe("a file row's amounts", () => {
  it("takes the speed only while the job runs, so a stale tick shows no speed", () => {
    const p = { done: 50, total: 100, speed: 2048 };
    expect(jobAmounts(job({ state: "active" }), p).speed).toBe(2048);
    expect(jobAmounts(job({ state: "paused", bytes_done: 50 }), p).speed).toBe(0);
  });

  it("shows a completed file in full, a skipped one as it was", () => {
    expect(jobAmounts(job({ state: "completed", bytes_done: 0, bytes_total: 100 }), undefined).done).toBe(100);
    expect(jobAmounts(job({ state: "completed", error_code: "SKIPPED", bytes_done: 0, bytes_total: 100 }), undefined).done).toBe(0);
  });
});

describe("time left", () => {
  it.each([
    [{ done: 0, total: 1000, speed: 10 }, "1:40 left"],
    [{ done: 0, total: 3600 * 2 + 5, speed: 1 }, "2:00:05 left"],
    [{ done: 500, total: 1000, speed: 0 }, null],
    [{ done: 500, total: null, speed: 100 }, null],
    [{ done: 1000, total: 1000, speed: 100 }, null],
  ])("%o gives %s", (a, text) => {
    expect(etaText(a)).toBe(text);
  });

  it("writes seconds on a clock", () => {
    expect([0, 9, 61, 3599, 3600].map(clockText)).toEqual(["0:00", "0:09", "1:01", "59:59", "1:00:00"]);
  });
});

describe("row buttons", () => {
  it.each<[string, JobState[], { pause: boolean; resume: string | null; cancel: boolean }]>([
    ["queued", ["queued"], { pause: true, resume: null, cancel: true }],
    ["running", ["active"], { pause: true, resume: null, cancel: true }],
    ["paused", ["paused"], { pause: false, resume: "Resume", cancel: true }],
    ["failed", ["failed"], { pause: false, resume: "Retry", cancel: false }],
    ["cancelled", ["cancelled"], { pause: false, resume: "Retry", cancel: false }],
    ["completed", ["completed"], { pause: false, resume: null, cancel: false }],
    ["in conflict", ["conflict"], { pause: false, resume: null, cancel: true }],
    ["a folder with paused and failed files resumes first", ["completed", "paused", "failed"], { pause: false, resume: "Resume", cancel: true }],
  ])("%s", (_, states, want) => {
    expect(rowActions(states.map((state) => job({ state })))).toEqual(want);
  });
});

describe("row notes and sites", () => {
  it.each([
    ["a failed job shows its error", { state: "failed", error: "permission denied", error_code: "PERMISSION" }, { text: "permission denied", error: true }],
    ["a retry shows the error it had", { state: "retry_wait", error: "timed out", error_code: "CONNECTION" }, { text: "timed out", error: true }],
    ["a skipped file says why, not as an error", { state: "completed", error: "skipped: destination exists", error_code: "SKIPPED" }, { text: "Skipped: destination exists", error: false }],
    ["a listed folder's count is no note", { state: "completed", error: "3 file(s) queued", error_code: "EXPANDED" }, null],
    ["a resumed job's old error is gone from view", { state: "queued", error: "old", error_code: "X" }, null],
  ] as const)("%s", (_, over, note) => {
    expect(jobNote(job(over as Partial<QueueJob>))).toEqual(note);
  });

  it("names the sites, both of a copy, and an unknown one by its id", () => {
    const profiles = [{ id: "p1", name: "Office" }, { id: "p2", name: "Backup" }];
    expect(siteText({ profile_id: "p1", dest_profile_id: null }, profiles)).toBe("Office");
    expect(siteText({ profile_id: "p1", dest_profile_id: "p2" }, profiles)).toBe("Office → Backup");
    expect(siteText({ profile_id: "gone", dest_profile_id: null }, profiles)).toBe("gone");
  });
});

describe("the conflict question", () => {
  it("asks about the first waiting job in queue order that was not put aside", () => {
    const later = job({ state: "conflict", created_at: 30 });
    const first = job({ state: "conflict", created_at: 10 });
    const urgent = job({ state: "conflict", created_at: 40, priority: 2 });
    const queued = job({ state: "queued", created_at: 1 });
    const all = map(later, first, urgent, queued);
    expect(firstConflict(all, {})?.id).toBe(urgent.id);
    expect(firstConflict(all, { [urgent.id]: true })?.id).toBe(first.id);
    expect(firstConflict(all, { [urgent.id]: true, [first.id]: true, [later.id]: true })).toBeNull();
  });

  it("counts the folder's other files an answer for all reaches", () => {
    const folder = job({ is_dir: true });
    const asked = job({ parent_id: folder.id, state: "conflict" });
    const other = job({ parent_id: folder.id, state: "conflict" });
    const waiting = job({ parent_id: folder.id, state: "queued" });
    const failed = job({ parent_id: folder.id, state: "failed" });
    const elsewhere = job({ parent_id: "other", state: "conflict" });
    const all = map(folder, asked, other, waiting, failed, elsewhere);
    expect(conflictSiblings(asked, all)).toEqual({ conflicts: 1, queued: 1 });
    expect(conflictSiblings(job({ state: "conflict" }), all)).toEqual({ conflicts: 0, queued: 0 });
  });
});

describe("history pages", () => {
  const entry = (id: number): HistoryEntry => ({
    id, finished_at: 1000 - id, direction: "upload", site: "Office", dest_site: null, source: `/a/${id}`, destination: `/b/${id}`,
    bytes: 1, seconds: 1, result: "completed", error: null, digest: null,
  });

  it("keeps a row once when new entries shifted the next page onto rows already shown", () => {
    const shown = [entry(9), entry(8), entry(7)];
    expect(appendPage(shown, [entry(7), entry(6)]).map((e) => e.id)).toEqual([9, 8, 7, 6]);
  });
});

describe("conflict actions of the store", () => {
  let fake: FakeBridge;
  let store: StoreApi<UiState>;
  beforeEach(() => {
    fake = installFakeBridge();
    store = createUiStore();
  });

  it("sends the answer with the job, the policy and the apply-to-all choice", async () => {
    fake.script("queue_resolve_conflict", { value: null });
    await expect(store.getState().resolveConflict("j1", "overwrite", true)).resolves.toBe(true);
    await expect(store.getState().resolveConflict("j2", "rename", false)).resolves.toBe(true);
    expect(fake.callsOf("queue_resolve_conflict")).toEqual([
      { id: "j1", policy: "overwrite", applyToAll: true },
      { id: "j2", policy: "rename", applyToAll: false },
    ]);
    expect(store.getState().toasts).toEqual([]);
  });

  it("shows a refused answer as an error and reports it failed", async () => {
    fake.script("queue_resolve_conflict", err("NOT_FOUND", "job j9"));
    await expect(store.getState().resolveConflict("j9", "skip", false)).resolves.toBe(false);
    expect(store.getState().toasts.map((t) => [t.kind, t.text])).toEqual([["error", "job j9"]]);
  });

  it("puts a question aside per job and keeps the others", () => {
    store.getState().dismissConflict("a");
    store.getState().dismissConflict("b");
    store.getState().dismissConflict("a");
    expect(store.getState().conflictDismissed).toEqual({ a: true, b: true });
  });
});

describe("a path on a row's second line", () => {
  it.each<[string, string, string | undefined, [string, string]]>([
    ["keeps the last piece apart", "/srv/www/site/index.html", undefined, ["/srv/www/site", "/index.html"]],
    ["keeps a folder's file inside it apart", "/srv/in/photos/2024/a.jpg", "/srv/in/photos", ["/srv/in/photos", "/2024/a.jpg"]],
    ["does not take a sibling with the same start for the folder", "/srv/in/photos-old/a.jpg", "/srv/in/photos", ["/srv/in/photos-old", "/a.jpg"]],
    ["cuts at a backslash too", "C:\\Users\\ann\\file.txt", undefined, ["C:\\Users\\ann", "\\file.txt"]],
    ["leaves a path without a folder whole", "file.txt", undefined, ["", "file.txt"]],
    ["leaves the root whole", "/", undefined, ["", "/"]],
  ])("%s", (_, path, base, parts) => {
    expect(splitTail(path, base)).toEqual(parts);
  });
});
