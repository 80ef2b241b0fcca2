import { describe, expect, it } from "vitest";
import { lineDiff, reviewSummary } from "./lineDiff";

const kinds = (before: string, after: string) => lineDiff(before, after).rows.map((r) => (r.kind === "fold" || r.kind === "more" ? r.text : `${r.kind === "add" ? "+" : r.kind === "remove" ? "-" : " "}${r.text}`));

describe("the review's line diff", () => {
  it("lists an added line before a removed one where either could come first", () => {
    expect(kinds("a\nx\nb", "a\ny\nb")).toEqual([" a", "+y", "-x", " b"]);
  });

  it("keeps the common sequence and shows only three unchanged lines around a change", () => {
    const old = Array.from({ length: 20 }, (_, i) => `l${i}`);
    const neu = [...old];
    neu[10] = "changed";
    expect(kinds(old.join("\n"), neu.join("\n"))).toEqual(["7 unchanged lines", " l7", " l8", " l9", "+changed", "-l10", " l11", " l12", " l13", "6 unchanged lines"]);
    expect(kinds("a\nb\nc\nd\nx\ne", "a\nb\nc\nd\ne")).toEqual(["1 unchanged line", " b", " c", " d", "-x", " e"]);
  });

  it("shows a final line break as one empty line, and no rows when nothing changed", () => {
    expect(kinds("a", "a\n")).toEqual([" a", "+"]);
    expect(kinds("a\n", "a")).toEqual([" a", "-"]);
    expect(lineDiff("same\ntext", "same\ntext").rows).toEqual([]);
  });

  it("counts every middle line as changed past four million pairs, and caps the rows", () => {
    const old = Array.from({ length: 3001 }, (_, i) => `o${i}`).join("\n");
    const neu = Array.from({ length: 3001 }, (_, i) => (i % 2 ? `o${i}` : `n${i}`)).join("\n");
    const d = lineDiff(old, neu);
    expect(d.removed).toBe(3001);
    expect(d.added).toBe(3001);
    expect(d.rows.length).toBe(5001);
    expect(d.rows[5000]).toEqual({ kind: "more", text: "… 1002 more lines not shown" });
    expect(reviewSummary(d)).toBe("+3001 −3001 lines · nothing is written until you choose Confirm save");
    // Just under the cap the common sequence is found.
    const small = lineDiff(Array.from({ length: 2000 }, (_, i) => `o${i}`).join("\n"), Array.from({ length: 2000 }, (_, i) => (i % 2 ? `o${i}` : `n${i}`)).join("\n"));
    expect(small.removed).toBe(1000);
    expect(small.added).toBe(1000);
  });

  it("numbers the lines of both sides", () => {
    const d = lineDiff("a\nb\nc", "a\nc\nd");
    expect(d.rows).toEqual([
      { kind: "same", text: "a", oldLine: 1, newLine: 1 },
      { kind: "remove", text: "b", oldLine: 2, newLine: null },
      { kind: "same", text: "c", oldLine: 3, newLine: 2 },
      { kind: "add", text: "d", oldLine: null, newLine: 3 },
    ]);
  });
});
