// What the transfer queue, the conflict dialog and the history show, and how they word it: the
// rows of the queue (folder jobs with their files), their order, the state, progress, speed and
// time-left texts, which buttons a row offers, and the first conflict waiting for the user.
// Pure functions; the views hold the state.
import type { Job, Progress } from "./store";
import type { ConflictPolicy, ListedProfile } from "./types";

export type JobState =
  | "queued"
  | "preparing"
  | "active"
  | "paused"
  | "retry_wait"
  | "verifying"
  | "completed"
  | "failed"
  | "cancelled"
  | "conflict";

export interface ConflictInfo {
  source_size: number;
  source_modified: number | null;
  dest_size: number;
  dest_modified: number | null;
}

/** A transfer job in the JSON form of the queue commands and the engine events. */
export interface QueueJob extends Job {
  local_path: string;
  remote_path: string;
  is_dir: boolean;
  state: JobState;
  bytes_total: number | null;
  bytes_done: number;
  priority: number;
  conflict_policy: ConflictPolicy;
  attempts: number;
  max_attempts: number;
  next_attempt_at: number | null;
  error: string | null;
  error_code: string | null;
  conflict: ConflictInfo | null;
  created_at: number;
  finished_at: number | null;
}

/** The last non-empty piece of a path split at '/' and '\', or the whole path when it has none. */
export function lastPiece(path: string): string {
  const pieces = path.split(/[/\\]/).filter((p) => p !== "");
  return pieces.length > 0 ? pieces[pieces.length - 1] : path;
}

/** The path the job reads: the local file of an upload, else the path on the job's site. */
export function sourcePath(job: Pick<QueueJob, "direction" | "local_path" | "remote_path">): string {
  return job.direction === "upload" ? job.local_path : job.remote_path;
}

/** The path the job writes: the site path of an upload, else `local_path` (this computer, or the copy's destination site). */
export function destPath(job: Pick<QueueJob, "direction" | "local_path" | "remote_path">): string {
  return job.direction === "upload" ? job.remote_path : job.local_path;
}

/**
 * A path cut in two for a line that may be too narrow: the head may lose its end, the tail is
 * always shown. The tail is what follows `base` when the path lies inside it (a folder job's
 * destination for its files), else the last piece with its separator.
 */
export function splitTail(path: string, base?: string): [string, string] {
  if (base && base.length < path.length && path.startsWith(base) && /[/\\]/.test(path[base.length]))
    return [base, path.slice(base.length)];
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at > 0 ? [path.slice(0, at), path.slice(at)] : ["", path];
}

/** The name a job is shown by: the last piece of its source path. */
export function jobFileName(job: Pick<QueueJob, "direction" | "local_path" | "remote_path">): string {
  return lastPiece(sourcePath(job));
}

const FINAL: ReadonlySet<string> = new Set(["completed", "failed", "cancelled"]);
const RUNNING: ReadonlySet<string> = new Set(["preparing", "active", "verifying"]);

export function isFinished(state: string): boolean {
  return FINAL.has(state);
}

/** Queue order: priority (highest first), then creation time; equal ones keep the order given. */
export function orderJobs<T extends Pick<QueueJob, "priority" | "created_at">>(jobs: T[]): T[] {
  return jobs
    .map((job, at) => ({ job, at }))
    .sort((a, b) => (b.job.priority ?? 0) - (a.job.priority ?? 0) || (a.job.created_at ?? 0) - (b.job.created_at ?? 0) || a.at - b.at)
    .map((x) => x.job);
}

export interface QueueGroup {
  job: QueueJob;
  /** The folder job's own files in queue order (empty for a file job). */
  children: QueueJob[];
}

/**
 * The queue panel's top rows in queue order: each job without a parent, with its children. A job
 * whose parent is not in the map stands alone, so that nothing queued is hidden.
 */
export function queueGroups(jobs: Record<string, Job>): QueueGroup[] {
  const all = Object.values(jobs) as QueueJob[];
  const kids = new Map<string, QueueJob[]>();
  const top: QueueJob[] = [];
  for (const j of all) {
    if (j.parent_id && jobs[j.parent_id]) {
      const list = kids.get(j.parent_id);
      if (list) list.push(j);
      else kids.set(j.parent_id, [j]);
    } else {
      top.push(j);
    }
  }
  return orderJobs(top).map((job) => ({ job, children: orderJobs(kids.get(job.id) ?? []) }));
}

/** One drawn line of the panel: a top row, or a file of an opened folder. */
export interface QueueLine {
  group: QueueGroup;
  job: QueueJob;
  child: boolean;
}

/** The lines drawn: each top row, followed by its files when the folder is open. */
export function queueLines(groups: QueueGroup[], open: ReadonlySet<string>): QueueLine[] {
  const lines: QueueLine[] = [];
  for (const g of groups) {
    lines.push({ group: g, job: g.job, child: false });
    if (g.children.length > 0 && open.has(g.job.id)) for (const c of g.children) lines.push({ group: g, job: c, child: true });
  }
  return lines;
}

export interface Amounts {
  done: number;
  total: number | null;
  speed: number;
}

/** Bytes done, total and speed of one file job: the live progress while it runs, else the row. */
export function jobAmounts(job: QueueJob, progress: Progress | undefined): Amounts {
  const total = progress?.total ?? job.bytes_total ?? null;
  let done = progress?.done ?? job.bytes_done ?? 0;
  if (job.state === "completed" && total !== null && job.error_code !== "SKIPPED") done = total;
  return { done, total, speed: progress && RUNNING.has(job.state) && Number.isFinite(progress.speed) ? progress.speed : 0 };
}

export interface FolderSummary extends Amounts {
  files: number;
  completed: number;
  failed: number;
  /** The state the folder row shows. */
  state: JobState;
}

/**
 * What a folder row shows. Before its files are listed it is the folder job itself; afterwards
 * (the folder job is then completed) it is what its files are doing: any running, then any
 * waiting for a choice, then any waiting to run, then paused, failed, cancelled, else done.
 */
export function folderSummary(group: QueueGroup, progress: Record<string, Progress>): FolderSummary {
  const { job, children } = group;
  let done = 0;
  let total: number | null = 0;
  let speed = 0;
  let completed = 0;
  let failed = 0;
  const seen = new Set<string>();
  for (const c of children) {
    const a = jobAmounts(c, progress[c.id]);
    done += a.done;
    total = total === null || a.total === null ? null : total + a.total;
    speed += a.speed;
    if (c.state === "completed") completed++;
    if (c.state === "failed") failed++;
    seen.add(c.state);
  }
  let state: JobState = job.state;
  if (children.length > 0 && job.state === "completed") {
    const order: [JobState[], JobState][] = [
      [["preparing", "active", "verifying"], "active"],
      [["conflict"], "conflict"],
      [["queued", "retry_wait"], "queued"],
      [["paused"], "paused"],
      [["failed"], "failed"],
      [["cancelled"], "cancelled"],
    ];
    state = order.find(([states]) => states.some((s) => seen.has(s)))?.[1] ?? "completed";
  }
  return { done, total: children.length > 0 ? total : job.bytes_total, speed, files: children.length, completed, failed, state };
}

const STATE_TEXT: Record<JobState, string> = {
  queued: "Queued",
  preparing: "Starting",
  active: "Transferring",
  paused: "Paused",
  retry_wait: "Waiting to retry",
  verifying: "Verifying",
  completed: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
  conflict: "Needs your choice",
};

/** The state as the panel words it; a folder that is still being listed says so. */
export function stateText(state: JobState, isDir = false, listing = false): string {
  if (isDir && listing && (state === "preparing" || state === "active")) return "Listing files";
  return STATE_TEXT[state] ?? state;
}

export function directionText(direction: QueueJob["direction"]): string {
  return direction === "upload" ? "Upload" : direction === "download" ? "Download" : "Copy";
}

/** The site of a job by name, "source → destination" for a copy between sites. */
export function siteText(job: Pick<QueueJob, "profile_id" | "dest_profile_id">, profiles: Pick<ListedProfile, "id" | "name">[]): string {
  const name = (id: string) => profiles.find((p) => p.id === id)?.name ?? id;
  return job.dest_profile_id ? `${name(job.profile_id)} → ${name(job.dest_profile_id)}` : name(job.profile_id);
}

/** The note under a row's state: the error of a failed or retrying job, the reason a file was skipped. */
export function jobNote(job: QueueJob): { text: string; error: boolean } | null {
  if (!job.error) return null;
  if (job.error_code === "EXPANDED") return null;
  if (job.error_code === "SKIPPED") return { text: job.error.replace(/^skipped: /, "Skipped: "), error: false };
  if (job.state === "failed" || job.state === "retry_wait") return { text: job.error, error: true };
  return null;
}

/** Seconds as "m:ss", or "h:mm:ss" from an hour. */
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}

/** The time left at the current speed, none while the speed or the total is unknown. */
export function etaText(a: Amounts): string | null {
  if (a.total === null || a.speed <= 0 || a.done >= a.total) return null;
  const seconds = (a.total - a.done) / a.speed;
  return seconds > 99 * 3600 ? null : `${clockText(seconds)} left`;
}

/** The share done, 0 to 1, none while the total is unknown. */
export function fraction(a: Amounts): number | null {
  if (a.total === null) return null;
  if (a.total === 0) return a.done > 0 ? 1 : 0;
  return Math.min(1, Math.max(0, a.done / a.total));
}

export interface RowActions {
  pause: boolean;
  /** "Resume" for paused jobs, "Retry" for failed or cancelled ones, none otherwise. */
  resume: "Resume" | "Retry" | null;
  cancel: boolean;
}

/** The buttons the jobs of a row offer (the job itself and, for a folder, its files). */
export function rowActions(jobs: QueueJob[]): RowActions {
  let pause = false;
  let paused = false;
  let retry = false;
  let cancel = false;
  for (const j of jobs) {
    if (j.state === "queued" || j.state === "retry_wait" || RUNNING.has(j.state)) pause = true;
    if (j.state === "paused") paused = true;
    if (j.state === "failed" || j.state === "cancelled" || j.state === "retry_wait") retry = true;
    if (!FINAL.has(j.state)) cancel = true;
  }
  return { pause, resume: paused ? "Resume" : retry ? "Retry" : null, cancel };
}

/** The first job, in queue order, that waits on a conflict the user has not put aside. */
export function firstConflict(jobs: Record<string, Job>, dismissed: Record<string, true>): QueueJob | null {
  const waiting = (Object.values(jobs) as QueueJob[]).filter((j) => j.state === "conflict" && !dismissed[j.id]);
  return waiting.length > 0 ? orderJobs(waiting)[0] : null;
}

/** The other files of the job's folder that an "apply to all" answer reaches: queued or in conflict. */
export function conflictSiblings(job: QueueJob, jobs: Record<string, Job>): { conflicts: number; queued: number } {
  let conflicts = 0;
  let queued = 0;
  if (!job.parent_id) return { conflicts, queued };
  for (const j of Object.values(jobs) as QueueJob[]) {
    if (j.parent_id !== job.parent_id || j.id === job.id) continue;
    if (j.state === "conflict") conflicts++;
    else if (j.state === "queued") queued++;
  }
  return { conflicts, queued };
}

/** The answers the conflict dialog offers, in the order shown. */
export const CONFLICT_CHOICES: { policy: Exclude<ConflictPolicy, "ask">; label: string; hint: string }[] = [
  { policy: "skip", label: "Skip", hint: "Leave the existing file as it is." },
  { policy: "overwrite", label: "Overwrite", hint: "Replace the existing file with this one." },
  { policy: "overwrite_if_newer", label: "Overwrite if newer", hint: "Replace it only when this file is newer or a different size." },
  { policy: "rename", label: "Keep both", hint: "Save this file under a numbered name beside the existing one." },
];

/** Which side of a conflict is newer, when both times are known. */
export function newerSide(c: ConflictInfo): "source" | "destination" | "same" | null {
  if (c.source_modified === null || c.dest_modified === null) return null;
  return c.source_modified > c.dest_modified ? "source" : c.source_modified < c.dest_modified ? "destination" : "same";
}

/** A history entry as the history commands send it. */
export interface HistoryEntry {
  id: number;
  finished_at: number;
  direction: QueueJob["direction"];
  site: string;
  dest_site: string | null;
  source: string;
  destination: string;
  bytes: number;
  seconds: number;
  result: string;
  error: string | null;
  digest: string | null;
}

/**
 * A further page after the rows shown. Entries that arrived since the first page shift the
 * pages, so a row can come again: it is kept once.
 */
export function appendPage(shown: HistoryEntry[], page: HistoryEntry[]): HistoryEntry[] {
  const seen = new Set(shown.map((e) => e.id));
  return [...shown, ...page.filter((e) => !seen.has(e.id))];
}

/** A duration: tenths below ten seconds, then whole seconds, then the clock form. */
export function durationText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 10) return `${seconds.toFixed(1)} s`;
  if (seconds < 60) return `${Math.round(seconds)} s`;
  return clockText(seconds);
}

export function resultText(result: string): string {
  switch (result) {
    case "completed":
      return "Done";
    case "skipped":
      return "Skipped";
    case "failed":
      return "Failed";
    case "cancelled":
      return "Cancelled";
    default:
      return result;
  }
}

/** The site of a history entry, "source → destination" for a copy between sites. */
export function historySite(e: Pick<HistoryEntry, "site" | "dest_site">): string {
  return e.dest_site ? `${e.site} → ${e.dest_site}` : e.site;
}
