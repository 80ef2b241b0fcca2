import type { Job, Progress, Tab } from "./store";
import type { LogEntry } from "./types";

export function tabStateText(tab: Tab | undefined): string {
  switch (tab?.status) {
    case "connected":
      return `Connected · ${tab.stage}`;
    case "connecting":
      return tab.stage || "Connecting…";
    case "error":
      return "Connection error";
    default:
      return "Not connected";
  }
}

export function formatRate(bytesPerSecond: number): string {
  const units = ["B/s", "KB/s", "MB/s", "GB/s"];
  let v = bytesPerSecond;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 100 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

/** Jobs that are moving bytes now: active or verifying. */
export function isRunning(job: Job): boolean {
  return job.state === "active" || job.state === "verifying";
}

export function runningCount(jobs: Record<string, Job>): number {
  return Object.values(jobs).filter(isRunning).length;
}

export interface StatusParts {
  tab: string;
  sessions: string;
  queue: string;
  failed: string | null;
  errors: string | null;
  speed: string;
}

export function statusParts(tabs: Tab[], active: Tab | undefined, jobs: Record<string, Job>, progress: Record<string, Progress>, logs: LogEntry[]): StatusParts {
  const connected = tabs.filter((t) => t.status === "connected").length;
  let active_ = 0;
  let waiting = 0;
  let failed = 0;
  for (const j of Object.values(jobs)) {
    if (isRunning(j)) active_++;
    else if (j.state === "queued" || j.state === "retry_wait" || j.state === "preparing") waiting++;
    else if (j.state === "failed") failed++;
  }
  const errors = logs.filter((l) => l.level === "error").length;
  const speed = Object.values(progress).reduce((sum, p) => sum + (Number.isFinite(p.speed) ? p.speed : 0), 0);
  return {
    tab: tabStateText(active),
    sessions: `${connected} ${connected === 1 ? "session" : "sessions"}`,
    queue: `${active_} active · ${waiting} waiting`,
    failed: failed > 0 ? `${failed} failed` : null,
    errors: errors > 0 ? `${errors} error message${errors === 1 ? "" : "s"}` : null,
    speed: speed > 0 ? formatRate(speed) : "Idle",
  };
}
