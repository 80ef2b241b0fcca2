import type { LogEntry } from "./types";

export const LEVEL_CHOICES = [
  { value: 0, label: "All messages" },
  { value: 1, label: "Info and above" },
  { value: 2, label: "Warnings and errors" },
  { value: 3, label: "Errors only" },
];

export const DRAWN_LIMIT = 2000;

export function levelRank(level: string): number {
  switch (level.toLowerCase()) {
    case "info":
      return 1;
    case "warn":
    case "warning":
      return 2;
    case "error":
      return 3;
    default:
      return 0;
  }
}

/** The entries the log panel draws: at least the chosen level, matching the search, the newest 2000. */
export function visibleLogs(logs: LogEntry[], minRank: number, search: string): LogEntry[] {
  const q = search.toLowerCase();
  const matching = logs.filter((l) => levelRank(l.level) >= minRank && (q === "" || l.message.toLowerCase().includes(q)));
  return matching.length > DRAWN_LIMIT ? matching.slice(-DRAWN_LIMIT) : matching;
}

function toDate(ts: LogEntry["ts"]): Date {
  return new Date(typeof ts === "number" ? ts : Date.parse(ts));
}

export function localTime(ts: LogEntry["ts"]): string {
  const d = toDate(ts);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/** The clipboard form of the drawn lines: ISO time in UTC, level in capitals, message. */
export function copyText(lines: LogEntry[]): string {
  return lines
    .map((l) => {
      const d = toDate(l.ts);
      const iso = Number.isNaN(d.getTime()) ? String(l.ts) : d.toISOString();
      return `${iso} ${l.level.toUpperCase()} ${l.message}`;
    })
    .join("\n");
}
