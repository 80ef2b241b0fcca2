// "Transfers": the queue, one row per transfer (a folder job with its files folded under it), with
// its state, progress, speed and time left, and the buttons that pause, resume, cancel, remove and
// reorder it. Only the rows in view are drawn, so a queue of many thousand jobs stays quick.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { commandClient, errorText } from "../lib/commands";
import { plural, sizeText } from "../lib/files";
import {
  directionText,
  etaText,
  folderSummary,
  fraction,
  isFinished,
  jobAmounts,
  jobFileName,
  jobNote,
  queueGroups,
  queueLines,
  rowActions,
  siteText,
  stateText,
  destPath,
  sourcePath,
  splitTail,
  type Amounts,
  type JobState,
  type QueueJob,
  type QueueLine,
} from "../lib/queue";
import { formatRate } from "../lib/status";
import { uiStore, useUi, type Progress } from "../lib/store";
import { useThrottled } from "../lib/throttle";
import type { ListedProfile } from "../lib/types";
import { FileKindIcon } from "./FileIcons";
import { useMobileLayout } from "./PhoneShell";
import { IconChevronRight, IconDown, IconPause, IconPlay, IconRetry, IconStop, IconTrash, IconUp } from "./Icons";
import "./queue.css";

/** The height of a row: one line of cells in the window, two on a phone. */
export function useRowHeight(): number {
  return useMobileLayout() ? 64 : 44;
}

/** A command of a row or of the toolbar; a failure becomes an error toast. */
async function run(work: () => Promise<unknown>): Promise<boolean> {
  try {
    await work();
    return true;
  } catch (e) {
    uiStore.getState().toast("error", errorText(e));
    return false;
  }
}

// Priorities asked for whose updates have not come back yet: a second click goes on from there,
// and the moves are sent one after another, so the last click is the one that stays.
const wantedPriority = new Map<string, number>();
let priorityMoves: Promise<unknown> = Promise.resolve();

/** The priority of a job and, for a folder row, of its files that have not finished, moved by one. */
function movePriority(jobs: QueueJob[], by: number) {
  const id = jobs[0].id;
  const now = (uiStore.getState().jobs[id] as QueueJob | undefined)?.priority ?? jobs[0].priority;
  const to = (wantedPriority.get(id) ?? now) + by;
  wantedPriority.set(id, to);
  priorityMoves = priorityMoves.then(async () => {
    try {
      for (const j of jobs) if (!(await run(() => commandClient.queueSetPriority(j.id, to)))) return;
    } finally {
      if (wantedPriority.get(id) === to) wantedPriority.delete(id);
    }
  });
}

function ProgressCell({ amounts, state, skipped }: { amounts: Amounts; state: JobState; skipped: boolean }) {
  const f = state === "completed" && !skipped ? 1 : fraction(amounts);
  const showBar = !skipped && (f !== null || !isFinished(state));
  const eta = etaText(amounts);
  const parts: string[] = [];
  if (f !== null && !skipped) parts.push(`${Math.floor(f * 100)} %`);
  if (amounts.speed > 0) parts.push(formatRate(amounts.speed));
  return (
    <div className="q-progress">
      {showBar && (
        <div
          className={`q-bar ${state}`}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={f === null ? undefined : Math.floor(f * 100)}
          data-progress={f === null ? "" : f.toFixed(3)}
        >
          <div style={{ width: `${(f ?? 0) * 100}%` }} />
        </div>
      )}
      {/* Where the line is too short, the share and speed give way: the time left stays whole. */}
      <span className="q-rate">
        <span className="q-rate-main">{parts.join(" · ")}</span>
        {eta && <span className="q-eta">{parts.length > 0 ? ` · ${eta}` : eta}</span>}
      </span>
    </div>
  );
}

/** A path on the second line of a row: its beginning gives way first, its end stays. */
export function PathLine({ prefix, parts }: { prefix: string; parts: [string, string] }) {
  return (
    <span className="sub q-path">
      <span className="head">
        {prefix}
        {parts[0]}
      </span>
      <span className="tail">{parts[1]}</span>
    </span>
  );
}

/** One of a row's icon buttons, named for the job it acts on. */
function RowButton({ label, title, disabled, danger, onClick, children }: { label: string; title?: string; disabled?: boolean; danger?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className={`btn ghost icon small ${danger ? "danger-text" : ""}`} title={title ?? label} aria-label={label} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

/** The heading row of the queue and the history tables; a column marked hidden is read out but not shown. */
export function TableHead({ columns, className = "" }: { columns: [string, boolean?][]; className?: string }) {
  return (
    <div className={`q-row q-head ${className}`} role="row">
      {columns.map(([name, hidden]) => (
        <span key={name} role="columnheader" className={hidden ? "sr-only" : undefined}>
          {name}
        </span>
      ))}
    </div>
  );
}

interface RowProps {
  line: QueueLine;
  open: boolean;
  toggle: (id: string) => void;
  progress: Record<string, Progress>;
  profiles: ListedProfile[];
  dismissed: boolean;
}

function QueueRow({ line, open, toggle, progress, profiles, dismissed }: RowProps) {
  const { job, group, child } = line;
  const name = jobFileName(job);
  const folder = !child && group.children.length > 0;
  const summary = folder ? folderSummary(group, progress) : null;
  const amounts = summary ?? jobAmounts(job, progress[job.id]);
  const state = summary?.state ?? job.state;
  const note = folder ? null : jobNote(job);
  const targets = folder ? [job, ...group.children] : [job];
  const acts = rowActions(targets);
  const priorityJobs = folder ? [job, ...group.children.filter((c) => !isFinished(c.state))] : [job];
  const skipped = !folder && job.error_code === "SKIPPED";
  let detail: string | null = null;
  if (summary) {
    detail = `${summary.completed} of ${summary.files} ${plural(summary.files, "file")}`;
    if (summary.failed > 0) detail += ` · ${summary.failed} failed`;
  } else if (job.state === "retry_wait" || (job.state === "failed" && job.attempts > 1)) {
    detail = `Attempt ${job.attempts} of ${job.max_attempts}`;
  }
  const where = `${sourcePath(job)} → ${destPath(job)}`;

  return (
    <div className={`q-row ${child ? "child" : ""} ${state}`} role="row" data-job-id={job.id} data-state={state} aria-label={name}>
      <div className="q-name" role="cell" title={where}>
        {folder ? (
          <button
            type="button"
            className={`q-expand ${open ? "open" : ""}`}
            aria-expanded={open}
            aria-label={open ? `Hide the files of ${name}` : `Show the files of ${name}`}
            onClick={() => toggle(job.id)}
          >
            <IconChevronRight size={14} />
          </button>
        ) : (
          <span className="q-expand-space" />
        )}
        <FileKindIcon kind={job.is_dir ? "dir" : "file"} />
        <div className="q-names">
          <span className="name">
            {name}
            {job.priority !== 0 && (
              <span className="q-prio" title={`Priority ${job.priority}`}>
                {job.priority > 0 ? `+${job.priority}` : job.priority}
              </span>
            )}
          </span>
          <PathLine prefix="to " parts={splitTail(destPath(job), child ? destPath(group.job) : undefined)} />
        </div>
      </div>
      <span role="cell" className="q-dir">
        {directionText(job.direction)}
      </span>
      <span role="cell" className="ellipsis q-site" title={siteText(job, profiles)}>
        {siteText(job, profiles)}
      </span>
      <span role="cell" className="q-size">
        {amounts.total === null ? "" : sizeText(amounts.total)}
      </span>
      <div role="cell" className="q-state">
        <span className={`q-state-text ${state}`} data-state-text>
          {stateText(state, job.is_dir, job.state === "preparing" || job.state === "active")}
        </span>
        {note ? (
          <span className={`sub ${note.error ? "bad" : ""}`} title={note.text} data-job-error={note.error ? "" : undefined}>
            {note.text}
          </span>
        ) : detail ? (
          <span className="sub">{detail}</span>
        ) : state === "conflict" && !folder && dismissed ? (
          <button
            type="button"
            className="q-link"
            onClick={() =>
              uiStore.setState((s) => {
                const next = { ...s.conflictDismissed };
                delete next[job.id];
                return { conflictDismissed: next };
              })
            }
          >
            Choose…
          </button>
        ) : null}
      </div>
      <div role="cell" className="q-prog">
        <ProgressCell amounts={amounts} state={state} skipped={skipped} />
      </div>
      <div role="cell" className="q-actions">
        {acts.resume ? (
          <RowButton label={`${acts.resume} ${name}`} onClick={() => void run(() => commandClient.queueResume(job.id))}>
            {acts.resume === "Resume" ? <IconPlay size={15} /> : <IconRetry size={15} />}
          </RowButton>
        ) : (
          <RowButton label={`Pause ${name}`} disabled={!acts.pause} onClick={() => void run(() => commandClient.queuePause(job.id))}>
            <IconPause size={15} />
          </RowButton>
        )}
        <RowButton label={`Cancel ${name}`} disabled={!acts.cancel} onClick={() => void run(() => commandClient.queueCancel(job.id))}>
          <IconStop size={15} />
        </RowButton>
        <RowButton label={`Raise the priority of ${name}`} onClick={() => movePriority(priorityJobs, 1)}>
          <IconUp size={15} />
        </RowButton>
        <RowButton label={`Lower the priority of ${name}`} onClick={() => movePriority(priorityJobs, -1)}>
          <IconDown size={15} />
        </RowButton>
        <RowButton label={`Remove ${name}`} title={`Remove ${name} from the list`} danger onClick={() => void run(() => commandClient.queueRemove(job.id))}>
          <IconTrash size={15} />
        </RowButton>
      </div>
    </div>
  );
}

/** Counts for the toolbar: every transfer (folders count as one), running, waiting, finished. */
function queueCounts(jobs: QueueJob[]) {
  let running = 0;
  let waiting = 0;
  let finished = 0;
  let pausable = 0;
  let paused = 0;
  let asking = 0;
  let failed = 0;
  for (const j of jobs) {
    if (j.is_dir && j.state === "completed") continue;
    if (j.state === "preparing" || j.state === "active" || j.state === "verifying") running++;
    else if (j.state === "queued" || j.state === "retry_wait") waiting++;
    if (j.state === "completed" || j.state === "cancelled") finished++;
    if (j.state === "paused") paused++;
    if (j.state === "conflict") asking++;
    if (j.state === "failed") failed++;
    if (!isFinished(j.state) && j.state !== "paused" && j.state !== "conflict") pausable++;
  }
  return { running, waiting, finished, pausable, paused, asking, failed };
}

export function QueuePanel() {
  const jobs = useThrottled(useUi((s) => s.jobs), 200);
  const progress = useThrottled(useUi((s) => s.progress), 200);
  const profiles = useUi((s) => s.profiles);
  const dismissed = useUi((s) => s.conflictDismissed);
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const groups = useMemo(() => queueGroups(jobs), [jobs]);
  const lines = useMemo(() => queueLines(groups, open), [groups, open]);
  const counts = useMemo(() => queueCounts(Object.values(jobs) as QueueJob[]), [jobs]);
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = useRowHeight();
  const rows = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    getItemKey: (i) => `${lines[i].child ? "c" : "t"}:${lines[i].job.id}`,
    overscan: 8,
  });

  useEffect(() => rows.measure(), [rowHeight, rows]);

  const toggle = (id: string) =>
    setOpen((o) => {
      const next = new Set(o);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="queue-panel">
      <div className="log-controls">
        <span className="q-summary" data-queue-summary>
          {groups.length === 0
            ? "No transfers"
            : `${groups.length} ${plural(groups.length, "transfer")} · ${counts.running} running · ${counts.waiting} waiting` +
              (counts.asking > 0 ? ` · ${counts.asking} ${counts.asking === 1 ? "needs" : "need"} your choice` : "") +
              (counts.failed > 0 ? ` · ${counts.failed} failed` : "")}
        </span>
        <span className="spacer" />
        <button type="button" className="btn small" disabled={counts.pausable === 0} onClick={() => void run(() => commandClient.queuePauseAll())}>
          Pause all
        </button>
        <button type="button" className="btn small" disabled={counts.paused === 0} onClick={() => void run(() => commandClient.queueResumeAll())}>
          Resume all
        </button>
        <button
          type="button"
          className="btn small"
          title="Remove the finished and cancelled transfers from the list"
          disabled={counts.finished === 0}
          onClick={() => void run(() => commandClient.queueClearFinished())}
        >
          Clear finished
        </button>
      </div>
      <div className="q-table" role="table" aria-label="Transfers">
        <TableHead columns={[["Name"], ["Direction"], ["Site"], ["Size"], ["State"], ["Progress"], ["Actions", true]]} />
        <div className="q-list" ref={scroller} data-queue-list>
          {lines.length === 0 ? (
            <div className="log-empty">Nothing is queued. Transfers you start from the file panes appear here.</div>
          ) : (
            <div style={{ height: rows.getTotalSize(), position: "relative" }}>
              {rows.getVirtualItems().map((v) => {
                const line = lines[v.index];
                return (
                  <div key={v.key} className="q-slot" style={{ transform: `translateY(${v.start}px)`, height: rowHeight }}>
                    <QueueRow
                      line={line}
                      open={open.has(line.job.id)}
                      toggle={toggle}
                      progress={progress}
                      profiles={profiles}
                      dismissed={!!dismissed[line.job.id]}
                    />
                  </div>
                );
              })}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
