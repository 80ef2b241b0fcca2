import { describe, expect, it } from "vitest";
import {
  breadcrumbs,
  compareNames,
  nameKey,
  clickSelect,
  cursorTarget,
  footerText,
  joinPath,
  moveCursor,
  nameFilter,
  noSelection,
  sizeText,
  sortEntries,
  typeText,
  visibleRows,
  type Entry,
} from "./files";

function entry(name: string, over: Partial<Entry> = {}): Entry {
  return { name, path: `/d/${name}`, kind: "file", size: 0, modified: null, permissions: null, hidden: false, owner: null, group: null, ...over };
}
const dir = (name: string, over: Partial<Entry> = {}) => entry(name, { kind: "dir", ...over });
const names = (list: Entry[]) => list.map((e) => e.name);

describe("sorting", () => {
  const list = [entry("b.txt", { size: 5, modified: 30 }), dir("zeta"), entry("a10.log", { size: 5, modified: 10 }), entry("A2.log", { size: 9 }), dir("Alpha"), entry("c", { size: 1, modified: 20 })];
  it.each([
    ["name", "asc", ["Alpha", "zeta", "A2.log", "a10.log", "b.txt", "c"]],
    ["name", "desc", ["zeta", "Alpha", "c", "b.txt", "a10.log", "A2.log"]],
    // Equal sizes fall back to the name, reversed when descending; folders stay first.
    ["size", "asc", ["Alpha", "zeta", "c", "a10.log", "b.txt", "A2.log"]],
    ["size", "desc", ["zeta", "Alpha", "A2.log", "b.txt", "a10.log", "c"]],
    ["kind", "asc", ["Alpha", "zeta", "c", "A2.log", "a10.log", "b.txt"]],
    ["modified", "asc", ["Alpha", "zeta", "A2.log", "a10.log", "c", "b.txt"]],
  ] as const)("by %s %s puts folders first and compares numbers by value", (key, dir_, expected) => {
    expect(names(sortEntries(list, key, dir_))).toEqual(expected);
  });

  it("ignores case and accents in names", () => {
    expect(names(sortEntries([entry("émile"), entry("Eve"), entry("ed")], "name", "asc"))).toEqual(["ed", "émile", "Eve"]);
  });
});

describe("filtering", () => {
  it.each([
    ["*.LOG", ["app.log"]],
    ["log", ["app.log", "app.log.1"]],
    ["  APP.LOG.? ", ["app.log.1"]],
    ["a+b", ["a+b (1).txt"]],
    ["(", ["a+b (1).txt"]],
    ["*(1)*", ["a+b (1).txt"]],
    ["", ["app.log", "app.log.1", "a+b (1).txt"]],
  ])("%j keeps %j", (filter, kept) => {
    const test = nameFilter(filter);
    expect(["app.log", "app.log.1", "a+b (1).txt"].filter((n) => !test || test(n))).toEqual(kept);
  });

  it("drops hidden entries unless shown and counts what was left out", () => {
    const list = [entry("a"), entry(".secret", { hidden: true }), entry("b")];
    const off = visibleRows(list, false, "", "name", "asc");
    expect(names(off.rows)).toEqual(["a", "b"]);
    expect(footerText(off.rows, new Set(), off.dropped)).toBe("2 items (1 hidden)");
    expect(visibleRows(list, true, "", "name", "asc").dropped).toBe(0);
    expect(footerText([entry("a")], new Set(), 0)).toBe("1 item");
  });

  it("words the selection with the size of its files", () => {
    const rows = [entry("a", { size: 1536 }), dir("d", { size: 4096 }), entry("b", { size: 512 })];
    expect(footerText(rows, new Set(["/d/a", "/d/d", "/d/b"]), 0)).toBe("3 selected · 2.0 KB");
    expect(footerText(rows, new Set(["/d/d"]), 0)).toBe("1 selected");
  });
});

describe("texts", () => {
  it.each([
    [null, ""],
    [Number.NaN, ""],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [10 * 1024, "10 KB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
    [3 * 1024 ** 5 * 1024, "3,072 PB"],
  ])("size %s reads %j", (size, text) => {
    expect(sizeText(size)).toBe(text);
  });

  it.each([
    [{ kind: "dir", name: "x.d" }, "Folder"],
    [{ kind: "symlink", name: "l" }, "Link"],
    [{ kind: "other", name: "p" }, "Special"],
    [{ kind: "file", name: "a.tar.gz" }, "GZ file"],
    [{ kind: "file", name: ".bashrc" }, "File"],
    [{ kind: "file", name: "README" }, "File"],
  ] as const)("type of %j is %j", (e, text) => {
    expect(typeText(e)).toBe(text);
  });

  it.each([
    ["/srv", "a", false, "/srv/a"],
    ["/", "a", false, "/a"],
    ["C:\\Users", "a", true, "C:\\Users\\a"],
    ["C:\\Users\\", "a", true, "C:\\Users\\a"],
    ["C:\\Users", "a", false, "C:\\Users/a"],
    ["/home/ann", "a", true, "/home/ann/a"],
  ])("joins %j and %j (local %s) as %j", (folder, name, local, out) => {
    expect(joinPath(folder, name, local)).toBe(out);
  });

  it("makes crumbs of '/' segments, and of '\\' segments for drive paths", () => {
    expect(breadcrumbs("/home/ann/", false).map((c) => c.path)).toEqual(["/", "/home", "/home/ann"]);
    expect(breadcrumbs("C:\\Users\\ann", true).map((c) => [c.label, c.path])).toEqual([
      ["C:", "C:\\"],
      ["Users", "C:\\Users"],
      ["ann", "C:\\Users\\ann"],
    ]);
    expect(breadcrumbs("/", true)).toEqual([{ label: "/", path: "/" }]);
  });
});

describe("selection", () => {
  const rows = ["a", "b", "c", "d", "e"].map((n) => entry(n));
  const sel = (paths: ReadonlySet<string>) => [...paths].map((p) => p.slice(3)).sort();

  it("selects one row on a click, a range with Shift and toggles with Ctrl", () => {
    let s = clickSelect(noSelection, rows, 1, {});
    expect(sel(s.selected)).toEqual(["b"]);
    s = clickSelect(s, rows, 3, { shift: true });
    expect(sel(s.selected)).toEqual(["b", "c", "d"]);
    expect(s.anchor).toBe(1);
    s = clickSelect(s, rows, 2, { toggle: true });
    expect(sel(s.selected)).toEqual(["b", "d"]);
    expect(s.anchor).toBe(2);
    s = clickSelect(s, rows, 0, { shift: true });
    expect(sel(s.selected)).toEqual(["a", "b", "c"]);
  });

  it.each([
    ["ArrowDown", null, 0],
    ["ArrowDown", 4, 4],
    ["ArrowUp", 0, 0],
    ["ArrowUp", null, 0],
    ["End", 1, 4],
    ["Home", 3, 0],
    ["PageDown", 1, 4],
    ["PageUp", 3, 0],
  ] as const)("%s from %s lands on row %i (clamped)", (key, from, to) => {
    const target = cursorTarget(key, from, rows.length)!;
    expect(moveCursor({ ...noSelection, cursor: from, anchor: from }, rows, target, false).cursor).toBe(to);
  });

  it("extends from the anchor with Shift and ignores keys that do not move", () => {
    const s = moveCursor({ selected: new Set(["/d/b"]), anchor: 1, cursor: 1 }, rows, 3, true);
    expect(sel(s.selected)).toEqual(["b", "c", "d"]);
    expect(cursorTarget("Enter", 1, 5)).toBeNull();
  });
});

describe("sort keys", () => {
  it("order printable names exactly as the collator does", () => {
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    const alphabet = "aAbBzZ09 1-_.~()[]#+é";
    const made = Array.from({ length: 3000 }, () => Array.from({ length: 1 + rand(9) }, () => alphabet[rand(alphabet.length - 1)]).join(""));
    made.push("file 2", "file 10", "file 010", "file 0", "file 00", "File 2", "a", "A", "", "x~", "x{", "x 1", "x1");
    const keyed = made.filter((n) => nameKey(n) !== null);
    expect(keyed.length).toBeGreaterThan(2900);
    const byKey = [...keyed].sort((a, b) => (nameKey(a)! < nameKey(b)! ? -1 : nameKey(a)! > nameKey(b)! ? 1 : 0));
    const byCollator = [...keyed].sort(compareNames);
    for (let i = 0; i < keyed.length; i++) expect(compareNames(byKey[i], byCollator[i]), `${byKey[i]} / ${byCollator[i]}`).toBe(0);
    expect(nameKey("café")).toBeNull();
  });
});
