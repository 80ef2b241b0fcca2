import { describe, expect, it } from "vitest";
import {
  lastRunFailed,
  lastRunText,
  newJob,
  parseClock,
  planText,
  savedText,
  sidesText,
  timetableFor,
  timetableText,
  intervalLabel,
  type ScheduledJob,
  type Timetable,
} from "./schedules";
import { freshPane, type Tab } from "./store";
import type { ListedProfile } from "./types";

const site = { id: "p1", name: "Office" } as ListedProfile;

function tab(over: Partial<Tab> = {}): Tab {
  return {
    id: "tab-1", profileId: null, sessionId: null, status: "disconnected", stage: "", title: "New tab", error: null,
    local: freshPane("/home/ann"), remote: freshPane(), localSource: null, savedLocal: null, ...over,
  };
}

function job(over: Partial<ScheduledJob> = {}): ScheduledJob {
  return { ...newJob(undefined), id: "j1", left: { profile_id: "p1", path: "/srv" }, right: { profile_id: null, path: "/home/ann" }, ...over };
}

describe("timetable texts", () => {
  const cases: [Timetable, string][] = [
    [{ every: "interval", minutes: 60 }, "Every hour"],
    [{ every: "interval", minutes: 120 }, "Every 2 hours"],
    [{ every: "interval", minutes: 90 }, "Every 90 minutes"],
    [{ every: "interval", minutes: 5 }, "Every 5 minutes"],
    [{ every: "daily", hour: 2, minute: 5 }, "Every day at 02:05"],
    [{ every: "weekly", weekday: 0, hour: 9, minute: 0 }, "Every Monday at 09:00"],
    [{ every: "weekly", weekday: 9, hour: 23, minute: 30 }, "Every Sunday at 23:30"],
  ];
  it.each(cases)("%j reads %s", (t, text) => expect(timetableText(t)).toBe(text));

  it("labels the interval choices", () => {
    expect([5, 59, 60, 120, 720].map(intervalLabel)).toEqual(["5 minutes", "59 minutes", "1 hour", "2 hours", "12 hours"]);
  });

  it("switching the kind starts each with its own values", () => {
    expect(timetableFor("interval")).toEqual({ every: "interval", minutes: 60 });
    expect(timetableFor("daily")).toEqual({ every: "daily", hour: 2, minute: 0 });
    expect(timetableFor("weekly")).toEqual({ every: "weekly", weekday: 6, hour: 2, minute: 0 });
  });

  it("an empty part of the time field is 0", () => {
    expect(parseClock("07:45")).toEqual({ hour: 7, minute: 45 });
    expect(parseClock(":30")).toEqual({ hour: 0, minute: 30 });
    expect(parseClock("")).toEqual({ hour: 0, minute: 0 });
  });
});

describe("job rows", () => {
  it("shows the plan with direction and mirror", () => {
    expect(planText(job({ delete_extra: true }))).toBe("Every day at 02:00 · Left → right (mirror)");
    expect(planText(job({ mode: "both" }))).toBe("Every day at 02:00 · Both ways");
  });

  it("names both sides with the arrow of the direction, a missing site as deleted", () => {
    expect(sidesText(job(), [site])).toBe("Office /srv → This computer /home/ann");
    expect(sidesText(job({ mode: "right_to_left" }), [])).toBe("deleted site /srv ← This computer /home/ann");
    expect(sidesText(job({ mode: "both" }), [site])).toBe("Office /srv ⇄ This computer /home/ann");
  });

  it("shows the last run, marked failed only when its result starts with Failed", () => {
    expect(lastRunText(job())).toBe("Not run yet");
    const ran = job({ last_run: 100, last_result: "2 transfer(s) queued" });
    expect(lastRunText(ran, (t) => `t${t}`)).toBe("Last run t100: 2 transfer(s) queued");
    expect(lastRunFailed(ran)).toBe(false);
    expect(lastRunFailed(job({ last_run: 1, last_result: "Failed: connection error: refused" }))).toBe(true);
  });

  it("confirms a save with the timetable in lower case", () => {
    expect(savedText(job({ name: "Site backup" }))).toBe("Saved “Site backup”: every day at 02:00.");
  });
});

describe("new job", () => {
  it("takes the connected tab's site and remote folder on the left, the local folder on the right", () => {
    const j = newJob(tab({ status: "connected", profileId: "p1", remote: freshPane("/var/www") }));
    expect(j.left).toEqual({ profile_id: "p1", path: "/var/www" });
    expect(j.right).toEqual({ profile_id: null, path: "/home/ann" });
  });

  it("without a connected tab both sides are this computer", () => {
    const j = newJob(tab({ profileId: "p1" }));
    expect(j).toEqual({
      id: "", name: "Nightly backup", enabled: true, left: { profile_id: null, path: "" },
      right: { profile_id: null, path: "/home/ann" }, mode: "left_to_right", delete_extra: false,
      options: { compare_by: "size_time", tolerance_secs: 61, include_hidden: true, exclude: [".DS_Store", "Thumbs.db", "*.jyrpart"] },
      timetable: { every: "daily", hour: 2, minute: 0 }, last_run: null, last_result: null, created_at: 0,
    });
  });
});
