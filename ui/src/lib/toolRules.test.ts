import { describe, expect, it } from "vitest";
import { bitOf, folderMode, idValue, joinCopies, matchCopy, modeOf, octal, restoredText, searchArgs, searchStatus, startMode, typedMode, type SearchForm } from "./toolRules";

describe("permission modes", () => {
  it.each([
    ["rw-r--r--", 0o644],
    ["rwxr-xr-x", 0o755],
    ["rwsr-sr-t", 0o755],
    ["rwSr-Sr-T", 0o644],
    ["---------", 0],
    ["rw-r--r", null],
    ["rw-r--r-x+", null],
    ["rwxrwxrwz", null],
    [null, null],
  ])("%j reads as %s", (text, mode) => {
    expect(modeOf(text)).toBe(mode);
  });

  it.each([
    [0o644, 0o755],
    [0o600, 0o700],
    [0o640, 0o750],
    [0o200, 0o200],
    [0o444, 0o555],
  ])("folder mode of %o is %o", (mode, dir) => {
    expect(folderMode(mode)).toBe(dir);
  });

  it("starts from the first entry, else 755 for a folder and 644 otherwise", () => {
    expect(octal(startMode([{ kind: "file", permissions: "rw-r--r--" }]))).toBe("644");
    expect(octal(startMode([{ kind: "dir", permissions: null }]))).toBe("755");
    expect(octal(startMode([{ kind: "file", permissions: "s3-object" }]))).toBe("644");
  });

  it.each([
    ["7", "7", null],
    ["75", "75", null],
    ["755", "755", 0o755],
    ["0600", "0600", 0o600],
    ["7777", "7777", 0o777],
    ["6a4x4", "644", 0o644],
    ["123456", "1234", 0o234],
    ["899", "", null],
  ])("typing %j keeps %j and sets %s", (typed, text, mode) => {
    expect(typedMode(typed)).toEqual({ text, mode });
  });

  it("gives each box of the grid its bit", () => {
    expect([0, 1, 2].map((r) => [0, 1, 2].map((c) => bitOf(r, c).toString(8)))).toEqual([
      ["400", "200", "100"],
      ["40", "20", "10"],
      ["4", "2", "1"],
    ]);
  });

  it.each([
    ["", null],
    [" 0 ", 0],
    ["1000", 1000],
    ["-1", undefined],
    ["1.5", undefined],
    ["99999999999", undefined],
  ])("an owner id of %j is %s", (text, value) => {
    expect(idValue(text)).toBe(value);
  });
});

describe("search", () => {
  const form: SearchForm = { name: " *.php", folder: "  ", kind: "", span: 0, minSize: "", maxSize: "", unit: 1024 * 1024, skip: "node_modules, .git, , vendor", hidden: false };

  it("sends sizes in bytes, the time span back from now and the skip list", () => {
    expect(searchArgs({ ...form, minSize: "1.5", span: 86_400, kind: "file" }, "p1", 1_700_000_000.7)).toEqual({
      place: { profile_id: "p1", path: "/" },
      query: { name: " *.php", kind: "file", min_size: 1_572_864, max_size: null, modified_after: 1_699_913_600, include_hidden: false, skip_dirs: ["node_modules", ".git", "vendor"] },
    });
    const any = searchArgs({ ...form, folder: " /srv ", maxSize: "2", unit: 1024 }, null, 1);
    expect(any.place).toEqual({ profile_id: null, path: "/srv" });
    expect(any.query).toMatchObject({ kind: null, modified_after: null, max_size: 2048 });
  });

  it.each([
    [{ type: "batch", id: "x", found: [], folders_scanned: 1, current: "/a" }, "Looked in 1 folder… /a"],
    [{ type: "batch", id: "x", found: [], folders_scanned: 7, current: "/a/b" }, "Looked in 7 folders… /a/b"],
    [{ type: "done", id: "x", errors: [], error: null, cancelled: false }, "Done."],
    [{ type: "done", id: "x", errors: ["/a: no", "/b: no"], error: null, cancelled: false }, "Done. 2 folders could not be read."],
    [{ type: "done", id: "x", errors: ["/a: no"], error: null, cancelled: false }, "Done. 1 folder could not be read."],
    [{ type: "done", id: "x", errors: [], error: null, cancelled: true }, "Stopped."],
    [{ type: "done", id: "x", errors: [], error: "not found: /x", cancelled: false }, "Search failed: not found: /x"],
  ] as const)("status after %j", (ev, text) => {
    expect(searchStatus(ev as never)).toBe(text);
  });
});

describe("JYR Safe Net", () => {
  it("notes a restore that could not take the original place", () => {
    expect(restoredText("/site/report.txt", "/site/report.txt")).toBe("Restored report.txt.");
    expect(restoredText("/site/report (restored).txt", "/site/report.txt")).toBe("Restored report (restored).txt (the current one was kept too).");
    expect(restoredText("/a/b", "/a/b", "Office")).toBe("Restored b on Office.");
  });

  it("joins the sites' copies newest first, keeping the order of equal times", () => {
    const got = joinCopies([
      [{ at: 5, n: "a" }, { at: 1, n: "b" }],
      [{ at: 5, n: "c" }, { at: 9, n: "d" }],
    ]);
    expect(got.map((c) => c.n)).toEqual(["d", "a", "c", "b"]);
  });

  it("matches the search in the original path or the site name", () => {
    expect(matchCopy({ original: "/www/Index.html", siteName: "Shop" }, " index ")).toBe(true);
    expect(matchCopy({ original: "/www/a", siteName: "Shop" }, "SHOP")).toBe(true);
    expect(matchCopy({ original: "/www/a", siteName: "Shop" }, "blog")).toBe(false);
  });
});
