import { expect, it } from "vitest";
import { clampNumber } from "./numbers";

it.each([
  ["", 3, 120, 3],
  ["200", 3, 120, 120],
  ["0", 1, 20, 1],
  ["500", 1, 100, 100],
  ["0", 0, 10_000_000, 0],
  ["abc", 1, 100, 1],
  ["-5", 0, 3650, 0],
  ["7.9", 1, 100, 7],
  ["42", 1, 100, 42],
])("clamps %j into %d..%d as %d", (text, min, max, want) => {
  expect(clampNumber(text, min, max)).toBe(want);
});
