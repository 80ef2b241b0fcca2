import { describe, expect, it } from "vitest";
import { dragPlan, editChoice, menuItems, menuPosition, moveResultText, remoteDeleteTexts, typedDeleteOk, type MenuContext } from "./fileRules";
import type { Entry } from "./files";
import { transferItems, type PaneOwner } from "./transfers";

function entry(name: string, over: Partial<Entry> = {}): Entry {
  return { name, path: `/d/${name}`, kind: "file", size: 10, modified: null, permissions: null, hidden: false, owner: null, group: null, ...over };
}
const dir = (name: string, path = `/d/${name}`) => entry(name, { kind: "dir", path });

describe("context menu", () => {
  const base: MenuContext = {
    remote: true, connected: true, bothConnected: true, transferLabel: "Download", mayWrite: true, mayChange: true,
    otherMayWrite: true, clipboard: null, keepsVersions: false, sftp: true, windows: false, selected: [],
  };
  const menu = (over: Partial<MenuContext>) => menuItems({ ...base, ...over });
  const enabled = (over: Partial<MenuContext>) => menu(over).filter((i) => i.enabled).map((i) => i.label);

  it("lists the remote items in order with separators after Edit and Delete", () => {
    const items = menu({ selected: [entry("a.zip")], keepsVersions: true, clipboard: { label: "x from Office" } });
    expect(items.map((i) => i.label + (i.separatorAfter ? " |" : ""))).toEqual([
      "Download", "Copy to another site (Ctrl/⌘+C)", "Paste x from Office", "Open", "Preview (Space)", "Edit (F4) |",
      "New folder", "New file…", "Rename", "Compress on server…", "Extract on server…", "Permissions…",
      "Delete (kept for restore)… |", "Earlier versions of a.zip…", "Search in this folder…", "Refresh",
    ]);
  });

  it.each<[string, Partial<MenuContext>, string[]]>([
    ["nothing selected", {}, ["New folder", "New file…", "Search in this folder…", "Refresh"]],
    ["one folder", { selected: [dir("x")] }, ["Download", "Copy to another site (Ctrl/⌘+C)", "Open", "New folder", "New file…", "Rename", "Compress on server…", "Permissions…", "Delete…", "Search in this folder…", "Refresh"]],
    ["two files, read-only site", { selected: [entry("a.png"), entry("b")], mayWrite: false, mayChange: false }, ["Download", "Copy to another site (Ctrl/⌘+C)", "Edit 2 files (F4)", "Search in this folder…", "Refresh"]],
    ["upload level", { selected: [entry("a")], mayChange: false }, ["Download", "Copy to another site (Ctrl/⌘+C)", "Edit (F4)", "New folder", "New file…", "Search in this folder…", "Refresh"]],
    ["other side read-only", { selected: [entry("a")], otherMayWrite: false, sftp: false }, ["Copy to another site (Ctrl/⌘+C)", "Edit (F4)", "New folder", "New file…", "Rename", "Permissions…", "Delete…", "Search in this folder…", "Refresh"]],
  ])("remote, %s: enables %j", (_, over, expected) => {
    expect(enabled(over)).toEqual(expected);
  });

  it("words the local pane and ignores organisation levels there", () => {
    const local = menu({ remote: false, transferLabel: "Upload", bothConnected: false, mayWrite: false, mayChange: false, selected: [entry("a")] });
    expect(local.map((i) => i.label)).toEqual(["Upload", "Open", "Preview (Space)", "Edit (F4)", "New folder", "New file…", "Rename", "Permissions…", "Delete / Move to Trash…", "Search in this folder…", "Refresh"]);
    expect(local.filter((i) => i.enabled).map((i) => i.label)).toEqual(["Edit (F4)", "New folder", "New file…", "Rename", "Permissions…", "Delete / Move to Trash…", "Search in this folder…", "Refresh"]);
    expect(menu({ remote: false, windows: true, selected: [entry("a")] }).find((i) => i.action === "permissions")?.enabled).toBe(false);
  });

  it("offers the Safe Net of the folder unless one file is selected", () => {
    expect(menu({ keepsVersions: true, selected: [dir("x")] }).find((i) => i.action === "versions")?.label).toBe("JYR Safe Net: deleted here…");
    expect(menu({ keepsVersions: false }).some((i) => i.action === "versions")).toBe(false);
  });

  it("is moved in so that it fits the window", () => {
    expect(menuPosition(900, 700, 10, 1000, 800)).toEqual({ left: 780, top: 484 });
    expect(menuPosition(120, 120, 10, 1000, 800)).toEqual({ left: 120, top: 120 });
  });
});

describe("delete confirmation", () => {
  const files = (n: number) => Array.from({ length: n }, (_, i) => entry(`f${i + 1}`));

  it.each<[string, Entry[], boolean, { title: string; message: string; confirmLabel: string; typed: { title: string; label: string } | null }]>([
    ["one file, versions kept", files(1), true, {
      title: "Delete 1 item on the server?",
      message: "JYR Safe Net keeps deleted items on this site; restore them from JYR Safe Net while they are kept. f1",
      confirmLabel: "Delete", typed: null,
    }],
    ["one folder, versions kept", [dir("site")], true, {
      title: "Delete 1 item on the server?",
      message: "JYR Safe Net keeps deleted items on this site; restore them from JYR Safe Net while they are kept. site 1 folder will be deleted with everything inside.",
      confirmLabel: "Delete", typed: null,
    }],
    ["one folder and a file, nothing kept", [dir("a"), entry("b")], false, {
      title: "Permanently delete 2 items on the server?",
      message: "a, b\n\nServers have no trash: this cannot be undone. 1 folder will be deleted with everything inside.",
      confirmLabel: "Delete permanently",
      typed: { title: "Deleting folders for good", label: "Nothing comes back after this. Type DELETE to go ahead." },
    }],
    ["twenty files, nothing kept", files(20), false, {
      title: "Permanently delete 20 items on the server?",
      message: "f1, f2, f3, f4, f5, and 15 more\n\nServers have no trash: this cannot be undone.",
      confirmLabel: "Delete permanently",
      typed: { title: "You are deleting 20 items", label: "Nothing comes back after this. Type DELETE to go ahead." },
    }],
    ["twenty files, versions kept", files(20), true, {
      title: "Delete 20 items on the server?",
      message: "JYR Safe Net keeps deleted items on this site; restore them from JYR Safe Net while they are kept. f1, f2, f3, f4, f5, and 15 more",
      confirmLabel: "Delete",
      typed: { title: "You are deleting 20 items", label: "Your department admins are told about large deletions. Type DELETE to go ahead." },
    }],
    ["two folders among six, versions kept", [dir("a"), dir("b"), ...files(4)], true, {
      title: "Delete 6 items on the server?",
      message: "JYR Safe Net keeps deleted items on this site; restore them from JYR Safe Net while they are kept. a, b, f1, f2, f3, and 1 more 2 folders will be deleted with everything inside.",
      confirmLabel: "Delete", typed: null,
    }],
  ])("%s", (_, entries, keeps, expected) => {
    expect(remoteDeleteTexts(entries, keeps)).toEqual(expected);
  });

  it.each([
    ["DELETE", true],
    ["delete ", true],
    ["DEL", false],
    ["", false],
    [null, false],
  ])("the typed answer %j goes ahead: %s", (answer, ok) => {
    expect(typedDeleteOk(answer)).toBe(ok);
  });
});

describe("edit as text", () => {
  const big = 20 * 1024 * 1024;
  it.each<[string, Entry[], unknown]>([
    ["one big file", [entry("dump.sql", { size: big })], { files: ["dump.sql"], skipped: 0 }],
    ["one picture", [entry("a.png")], { files: ["a.png"], skipped: 0 }],
    ["a big file and a small one", [entry("dump.sql", { size: big }), entry("notes.txt")], { files: ["notes.txt"], skipped: 1 }],
    ["pictures only", [entry("a.png"), entry("b.MP4")], { error: "None of the selected files can be edited as text (pictures, videos and files over 5 MB are skipped)." }],
    ["31 small files", Array.from({ length: 31 }, (_, i) => entry(`f${i}.txt`)), { error: "Select at most 30 files to edit at once." }],
    ["folders only", [dir("x")], null],
  ])("%s", (_, entries, expected) => {
    const got = editChoice(entries);
    expect(got && "files" in got ? { files: got.files.map((e) => e.name), skipped: got.skipped } : got).toEqual(expected);
  });
});

describe("dragging", () => {
  const from = { pane: "left", remote: false };
  const target = (folder: string, over: Partial<{ pane: string; onFolder: boolean; connected: boolean }> = {}) => ({ pane: "left", folder, onFolder: true, connected: true, ...over });

  it("moves nothing onto itself, into its own subfolder or into the folder it is in", () => {
    const site = dir("site", "/d/site");
    expect(dragPlan([site], from, target("/d/site"), false).action).toBe("none");
    expect(dragPlan([site], from, target("/d/site/css"), false).action).toBe("none");
    expect(dragPlan([entry("a")], from, target("/d"), false).action).toBe("none");
    expect(dragPlan([entry("a")], from, target("/d/site", { onFolder: false }), false).action).toBe("none");
  });

  it("moves what remains into a folder row and says so", () => {
    const plan = dragPlan([dir("site"), entry("a"), entry("b")], from, target("/d/site"), false);
    expect(plan).toMatchObject({ action: "move", label: "Move 2 items into site", folder: "/d/site" });
    expect(plan.action === "move" && plan.entries.map((e) => e.name)).toEqual(["a", "b"]);
    expect(dragPlan([entry("a")], from, target("/d/x"), false)).toMatchObject({ label: "Move “a” into x" });
  });

  it("transfers into another pane, unless that site is not connected", () => {
    expect(dragPlan([entry("a")], from, target("/srv/www", { pane: "right", onFolder: false }), true)).toMatchObject({ action: "transfer", label: "Upload “a” to www" });
    expect(dragPlan([entry("a"), entry("b")], { pane: "right", remote: true }, target("/home", { onFolder: false }), false)).toMatchObject({ label: "Download 2 items to home" });
    expect(dragPlan([entry("a")], from, target("/", { pane: "right", connected: false }), true)).toEqual({ action: "none", reason: "Connect to a server first." });
    expect(dragPlan([], from, target("/x"), false)).toEqual({ action: "none", reason: null });
  });

  it("words a move that partly failed", () => {
    expect(moveResultText([entry("a")], [{ name: "b", error: "denied" }, { name: "c", error: "gone" }], "/d/x")).toEqual({
      ok: "Moved “a” into x.",
      errors: "Could not move b: denied; Could not move c: gone",
    });
  });
});

describe("transfers", () => {
  const disk: PaneOwner = { remote: false, tab: undefined, sessionId: null, profileId: null, connected: true };
  const site = (id: string, connected = true): PaneOwner => ({ remote: true, tab: { title: id, profileId: id } as never, sessionId: "s", profileId: id, connected });

  it("builds uploads, downloads and copies with the folder's separator and skips links", () => {
    const list = [entry("a", { path: "/home/ann/a", size: 7 }), dir("d", "/home/ann/d"), entry("l", { kind: "symlink" })];
    expect(transferItems(disk, site("p1"), "/srv/", list)).toEqual({
      items: [
        { profile_id: "p1", direction: "upload", local_path: "/home/ann/a", remote_path: "/srv/a", is_dir: false, size: 7 },
        { profile_id: "p1", direction: "upload", local_path: "/home/ann/d", remote_path: "/srv/d", is_dir: true, size: null },
      ],
      skipped: 1,
    });
    expect(transferItems(site("p1"), disk, "C:\\Users\\ann", [entry("a", { path: "/x/a" })])).toMatchObject({
      items: [{ profile_id: "p1", direction: "download", local_path: "C:\\Users\\ann\\a", remote_path: "/x/a" }],
    });
    expect(transferItems(site("p1"), site("p2"), "/in", [entry("a", { path: "/x/a" })])).toMatchObject({
      items: [{ profile_id: "p1", dest_profile_id: "p2", direction: "copy", local_path: "/in/a", remote_path: "/x/a" }],
    });
  });

  it("refuses a side that is not connected", () => {
    expect(transferItems(disk, site("Office", false), "/", [entry("a")])).toEqual({ error: "Connect to Office first." });
    expect(transferItems(disk, disk, "/", [entry("a")])).toEqual({ error: "Connect to a server first." });
  });
});
