// Scheduled jobs as the view shows and edits them: the job record of the schedule commands, its
// texts (timetable, direction, sides, last run) and the editor's starting values and choices.
import type { ListedProfile } from "./types";
import type { Tab } from "./store";

export type SyncMode = "left_to_right" | "right_to_left" | "both";

export interface Endpoint {
  profile_id: string | null;
  path: string;
}

export type Timetable =
  | { every: "interval"; minutes: number }
  | { every: "daily"; hour: number; minute: number }
  | { every: "weekly"; weekday: number; hour: number; minute: number };

export interface CompareOptions {
  compare_by: "size_time" | "size" | "checksum";
  tolerance_secs: number;
  include_hidden: boolean;
  exclude: string[];
}

export interface ScheduledJob {
  id: string;
  name: string;
  enabled: boolean;
  left: Endpoint;
  right: Endpoint;
  mode: SyncMode;
  delete_extra: boolean;
  options: CompareOptions;
  timetable: Timetable;
  last_run: number | null;
  last_result: string | null;
  created_at: number;
}

export const DAY_NAMES = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

export const INTERVAL_CHOICES = [5, 10, 15, 30, 60, 120, 180, 360, 720];

const two = (n: number) => String(n).padStart(2, "0");

export function clockText(hour: number, minute: number): string {
  return `${two(hour)}:${two(minute)}`;
}

/** "5 minutes", "1 hour", "2 hours": the interval choice's label. */
export function intervalLabel(minutes: number): string {
  if (minutes < 60) return `${minutes} minutes`;
  const hours = minutes / 60;
  return hours === 1 ? "1 hour" : `${hours} hours`;
}

export function timetableText(t: Timetable): string {
  switch (t.every) {
    case "interval":
      if (t.minutes % 60 === 0 && t.minutes > 0) return t.minutes === 60 ? "Every hour" : `Every ${t.minutes / 60} hours`;
      return `Every ${t.minutes} minutes`;
    case "daily":
      return `Every day at ${clockText(t.hour, t.minute)}`;
    case "weekly":
      return `Every ${DAY_NAMES[Math.min(t.weekday, 6)]} at ${clockText(t.hour, t.minute)}`;
  }
}

export const DIRECTION_LABELS: Record<SyncMode, string> = {
  left_to_right: "Left → right",
  right_to_left: "Right → left",
  both: "Both ways",
};

export const DIRECTION_CHOICES: { value: SyncMode; label: string }[] = [
  { value: "left_to_right", label: "Left → right (update the right side)" },
  { value: "right_to_left", label: "Right → left (update the left side)" },
  { value: "both", label: "Both ways (newest wins, never deletes)" },
];

export const ARROWS: Record<SyncMode, string> = { left_to_right: "→", right_to_left: "←", both: "⇄" };

/** The timetable line of a row: timetable, direction and "(mirror)". */
export function planText(job: ScheduledJob): string {
  return `${timetableText(job.timetable)} · ${DIRECTION_LABELS[job.mode]}${job.delete_extra ? " (mirror)" : ""}`;
}

/** The name of a side's location: the site's name, "deleted site", or "This computer". */
export function siteName(profileId: string | null, profiles: ListedProfile[]): string {
  if (profileId === null) return "This computer";
  return profiles.find((p) => p.id === profileId)?.name ?? "deleted site";
}

export function sideText(e: Endpoint, profiles: ListedProfile[]): string {
  return `${siteName(e.profile_id, profiles)} ${e.path}`;
}

export function sidesText(job: ScheduledJob, profiles: ListedProfile[]): string {
  return `${sideText(job.left, profiles)} ${ARROWS[job.mode]} ${sideText(job.right, profiles)}`;
}

export function lastRunText(job: ScheduledJob, timeText: (unix: number) => string = localTime): string {
  if (job.last_run === null || job.last_run === undefined) return "Not run yet";
  return `Last run ${timeText(job.last_run)}: ${job.last_result ?? ""}`;
}

export function lastRunFailed(job: ScheduledJob): boolean {
  return (job.last_result ?? "").startsWith("Failed");
}

export function localTime(unix: number): string {
  return new Date(unix * 1000).toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** The editor's starting values for a new job, from the active tab. */
export function newJob(tab: Tab | undefined): ScheduledJob {
  const connected = !!tab && tab.status === "connected" && !!tab.profileId;
  return {
    id: "",
    name: "Nightly backup",
    enabled: true,
    left: connected ? { profile_id: tab!.profileId, path: tab!.remote.path || "/" } : { profile_id: null, path: "" },
    right: { profile_id: null, path: tab?.local.path ?? "" },
    mode: "left_to_right",
    delete_extra: false,
    options: { compare_by: "size_time", tolerance_secs: 61, include_hidden: true, exclude: [".DS_Store", "Thumbs.db", "*.jyrpart"] },
    timetable: { every: "daily", hour: 2, minute: 0 },
    last_run: null,
    last_result: null,
    created_at: 0,
  };
}

export type WhenKind = Timetable["every"];

/** The timetable a switch of the "When" choice starts with. */
export function timetableFor(kind: WhenKind): Timetable {
  switch (kind) {
    case "interval":
      return { every: "interval", minutes: 60 };
    case "daily":
      return { every: "daily", hour: 2, minute: 0 };
    case "weekly":
      return { every: "weekly", weekday: 6, hour: 2, minute: 0 };
  }
}

/** "HH:MM" from the time field into hour and minute; an empty part is 0. */
export function parseClock(text: string): { hour: number; minute: number } {
  const [h = "", m = ""] = text.split(":");
  const num = (s: string, max: number) => {
    const n = Number.parseInt(s, 10);
    return Number.isFinite(n) ? Math.min(Math.max(n, 0), max) : 0;
  };
  return { hour: num(h, 23), minute: num(m, 59) };
}

/** The toast after a save: "Saved “{name}”: {timetable in lower case}." */
export function savedText(job: ScheduledJob): string {
  return `Saved “${job.name}”: ${timetableText(job.timetable).toLowerCase()}.`;
}
