/** A number typed into a bounded field: empty, zero or non-numeric input is the minimum. */
export function clampNumber(text: string, min: number, max: number): number {
  const n = Number(text.trim());
  if (text.trim() === "" || !Number.isFinite(n) || n === 0) return min;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}
