// The "Scheduled jobs" tool window: the stored jobs with their last outcome, and an editor for one.
import { useCallback, useEffect, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { onSchedulesChanged, untilUnmount } from "../lib/events";
import {
  ARROWS,
  clockText,
  DAY_NAMES,
  DIRECTION_CHOICES,
  INTERVAL_CHOICES,
  intervalLabel,
  lastRunFailed,
  lastRunText,
  newJob,
  parseClock,
  planText,
  savedText,
  sidesText,
  timetableFor,
  type Endpoint,
  type ScheduledJob,
  type SyncMode,
  type WhenKind,
} from "../lib/schedules";
import { uiStore, useUi } from "../lib/store";
import type { ListedProfile } from "../lib/types";
import { IconClose } from "./Icons";
import { ModalDialog } from "./ModalDialog";
import { SiteOptions } from "./SiteOptions";
import "./tools.css";

/** One side of a job: "This computer" or a site, and a folder on it. */
export function EndpointPicker({
  legend,
  value,
  profiles,
  onChange,
}: {
  legend: string;
  value: Endpoint;
  profiles: ListedProfile[];
  onChange: (e: Endpoint) => void;
}) {
  return (
    <fieldset className="endpoint">
      <legend>{legend}</legend>
      <select
        aria-label={`${legend} location`}
        value={value.profile_id ?? ""}
        onChange={(e) => onChange({ ...value, profile_id: e.target.value === "" ? null : e.target.value })}
      >
        <option value="">This computer</option>
        <SiteOptions profiles={profiles} chosen={value.profile_id} />
      </select>
      <input
        aria-label={`${legend} folder`}
        placeholder="Folder path"
        value={value.path}
        onChange={(e) => onChange({ ...value, path: e.target.value })}
      />
    </fieldset>
  );
}

function JobEditor({
  initial,
  profiles,
  onCancel,
  onSaved,
}: {
  initial: ScheduledJob;
  profiles: ListedProfile[];
  onCancel: () => void;
  onSaved: () => void;
}) {
  const [job, setJob] = useState<ScheduledJob>(initial);
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<ScheduledJob>) => setJob((j) => ({ ...j, ...patch }));
  const t = job.timetable;

  const save = async () => {
    setSaving(true);
    try {
      const saved = (await commandClient.scheduleSave(job)) as ScheduledJob;
      uiStore.getState().toast("success", savedText(saved));
      onSaved();
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="job-editor" aria-label="Job editor">
      <div className="ff">
        <label htmlFor="job-name">Name</label>
        <input id="job-name" value={job.name} onChange={(e) => set({ name: e.target.value })} />
      </div>
      <div className="endpoints">
        <EndpointPicker legend="Left" value={job.left} profiles={profiles} onChange={(left) => set({ left })} />
        <span className="endpoint-arrow" aria-hidden="true">
          {ARROWS[job.mode]}
        </span>
        <EndpointPicker legend="Right" value={job.right} profiles={profiles} onChange={(right) => set({ right })} />
      </div>
      <div className="editor-grid">
        <div className="ff">
          <label htmlFor="job-direction">Direction</label>
          <select id="job-direction" value={job.mode} onChange={(e) => set({ mode: e.target.value as SyncMode })}>
            {DIRECTION_CHOICES.map((d) => (
              <option key={d.value} value={d.value}>
                {d.label}
              </option>
            ))}
          </select>
        </div>
        <div className="ff">
          <label htmlFor="job-when">When</label>
          <div className="when">
            <select
              id="job-when"
              value={t.every}
              onChange={(e) => set({ timetable: timetableFor(e.target.value as WhenKind) })}
            >
              <option value="interval">Every few minutes / hours</option>
              <option value="daily">Every day</option>
              <option value="weekly">Every week</option>
            </select>
            {t.every === "interval" && (
              <select
                aria-label="Interval"
                value={t.minutes}
                onChange={(e) => set({ timetable: { every: "interval", minutes: Number(e.target.value) } })}
              >
                {!INTERVAL_CHOICES.includes(t.minutes) && <option value={t.minutes}>{intervalLabel(t.minutes)}</option>}
                {INTERVAL_CHOICES.map((m) => (
                  <option key={m} value={m}>
                    {intervalLabel(m)}
                  </option>
                ))}
              </select>
            )}
            {t.every === "weekly" && (
              <select
                aria-label="Day"
                value={Math.min(t.weekday, 6)}
                onChange={(e) => set({ timetable: { ...t, weekday: Number(e.target.value) } })}
              >
                {DAY_NAMES.map((d, i) => (
                  <option key={d} value={i}>
                    {d}
                  </option>
                ))}
              </select>
            )}
            {(t.every === "daily" || t.every === "weekly") && (
              <input
                type="time"
                aria-label="Time"
                value={clockText(Math.min(t.hour, 23), Math.min(t.minute, 59))}
                onChange={(e) => set({ timetable: { ...t, ...parseClock(e.target.value) } })}
              />
            )}
          </div>
        </div>
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={job.delete_extra}
          disabled={job.mode === "both"}
          onChange={(e) => set({ delete_extra: e.target.checked })}
        />
        Mirror: delete extra files on the target
      </label>
      <label className="check">
        <input
          type="checkbox"
          checked={job.options.compare_by === "size"}
          onChange={(e) => set({ options: { ...job.options, compare_by: e.target.checked ? "size" : "size_time" } })}
        />
        Compare by size only (server clock differs)
      </label>
      <div className="editor-actions">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn primary" disabled={saving} onClick={() => void save()}>
          Save job
        </button>
      </div>
    </section>
  );
}

function JobRow({
  job,
  profiles,
  onChanged,
  onEdit,
}: {
  job: ScheduledJob;
  profiles: ListedProfile[];
  onChanged: () => void;
  onEdit: () => void;
}) {
  const ui = uiStore.getState();
  const toggle = async (enabled: boolean) => {
    try {
      await commandClient.scheduleSave({ ...job, enabled });
    } catch (e) {
      ui.toast("error", errorText(e));
    }
    onChanged();
  };
  const runNow = async () => {
    try {
      await commandClient.scheduleRunNow(job.id);
      ui.toast("info", `Running “${job.name}”…`);
    } catch (e) {
      ui.toast("error", errorText(e));
    }
    onChanged();
  };
  const remove = async () => {
    const ok = await ui.showDialog<boolean>({
      kind: "confirm",
      title: `Delete “${job.name}”?`,
      message: "The job stops running. No files are touched.",
      confirmLabel: "Delete job",
      danger: true,
    });
    if (!ok) return;
    try {
      await commandClient.scheduleDelete(job.id);
    } catch (e) {
      ui.toast("error", errorText(e));
    }
    onChanged();
  };
  return (
    <li className={`job-row ${job.enabled ? "" : "off"}`} data-job={job.id}>
      <input
        type="checkbox"
        checked={job.enabled}
        title={job.enabled ? "Turn off" : "Turn on"}
        aria-label={job.enabled ? "Turn off" : "Turn on"}
        onChange={(e) => void toggle(e.target.checked)}
      />
      <div className="job-text">
        <div className="job-name">{job.name}</div>
        <div className="muted">{planText(job)}</div>
        <div className="muted job-sides">{sidesText(job, profiles)}</div>
        <div className={`job-last ${lastRunFailed(job) ? "error" : ""}`}>{lastRunText(job)}</div>
      </div>
      <div className="job-actions">
        <button type="button" className="btn small" onClick={() => void runNow()}>
          Run now
        </button>
        <button type="button" className="btn small" onClick={onEdit}>
          Edit
        </button>
        <button
          type="button"
          className="btn small ghost icon danger-text"
          title="Delete"
          aria-label={`Delete ${job.name}`}
          onClick={() => void remove()}
        >
          <IconClose size={14} />
        </button>
      </div>
    </li>
  );
}

export function SchedulesDialog({ onClose }: { onClose: () => void }) {
  const profiles = useUi((s) => s.profiles);
  const [jobs, setJobs] = useState<ScheduledJob[]>([]);
  const [editing, setEditing] = useState<ScheduledJob | null>(null);

  const load = useCallback(async () => {
    try {
      setJobs(((await commandClient.schedulesList()) as ScheduledJob[]) ?? []);
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    }
  }, []);

  useEffect(() => {
    void load();
    return untilUnmount(onSchedulesChanged(() => void load()));
  }, [load]);

  const startNew = () => {
    const s = uiStore.getState();
    setEditing(newJob(s.tabs.find((t) => t.id === s.activeTabId)));
  };

  return (
    <ModalDialog
      title="Scheduled jobs"
      width={820}
      onClose={onClose}
      className="schedules"
      footer={
        <>
          <button type="button" className="btn" disabled={editing !== null} onClick={startNew}>
            New job
          </button>
          <span className="spacer" />
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
        </>
      }
    >
      <p className="muted intro">
        Jobs run while JYR Transfer is open (it can stay in the background). Each run compares the two folders and copies only
        what changed.
      </p>
      {editing && (
        <JobEditor
          key={editing.id || "new"}
          initial={editing}
          profiles={profiles}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
      {jobs.length === 0 && !editing && <p className="empty-note">No scheduled jobs yet.</p>}
      {jobs.length > 0 && (
        <ul className="job-list">
          {jobs.map((job) => (
            <JobRow
              key={job.id}
              job={job}
              profiles={profiles}
              onChanged={() => void load()}
              onEdit={() => setEditing({ ...job, options: { ...job.options, exclude: [...job.options.exclude] } })}
            />
          ))}
        </ul>
      )}
    </ModalDialog>
  );
}
