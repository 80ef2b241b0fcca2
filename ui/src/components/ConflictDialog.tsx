// The question a transfer asks when its destination already exists: for the first such job that
// the user has not put aside, both files side by side and what to do, for this file or for the
// rest of its folder; the question on screen stays until it is answered or put aside. Escape (or
// "Decide later") puts it aside; the job keeps waiting in the queue.
import { useEffect, useId, useMemo, useState, type FormEvent } from "react";
import { sizeText, timeText } from "../lib/files";
import { CONFLICT_CHOICES, conflictSiblings, firstConflict, jobFileName, newerSide, siteText, sourcePath, destPath, type QueueJob } from "../lib/queue";
import { useUi } from "../lib/store";
import type { ConflictPolicy, ListedProfile } from "../lib/types";
import { ModalDialog } from "./ModalDialog";
import "./queue.css";

type Answer = Exclude<ConflictPolicy, "ask">;

/** Where each side of the job is: this computer, or a site by name. */
function places(job: QueueJob, profiles: ListedProfile[]): { source: string; dest: string } {
  const site = (id: string | null) => (id ? siteText({ profile_id: id, dest_profile_id: null }, profiles) : "This computer");
  if (job.direction === "upload") return { source: "This computer", dest: site(job.profile_id) };
  if (job.direction === "download") return { source: site(job.profile_id), dest: "This computer" };
  return { source: site(job.profile_id), dest: site(job.dest_profile_id) };
}

function Side({ title, place, path, size, modified, newer }: { title: string; place: string; path: string; size?: number; modified?: number | null; newer: boolean }) {
  const facts = [size === undefined ? null : sizeText(size), modified ? `modified ${timeText(modified)}` : null].filter(Boolean).join(" · ");
  return (
    <div className="conflict-side">
      <h3>
        {title} · {place}
        {newer && <span className="newer">Newer</span>}
      </h3>
      <div className="path">{path}</div>
      {facts && <div className="facts">{facts}</div>}
    </div>
  );
}

function Question({ job, jobs, profiles, onAnswered }: { job: QueueJob; jobs: Record<string, QueueJob>; profiles: ListedProfile[]; onAnswered: (ids: string[]) => void }) {
  const resolveConflict = useUi((s) => s.resolveConflict);
  const dismissConflict = useUi((s) => s.dismissConflict);
  const [policy, setPolicy] = useState<Answer>("skip");
  const [all, setAll] = useState(false);
  const [busy, setBusy] = useState(false);
  const formId = useId();
  const name = jobFileName(job);
  const where = places(job, profiles);
  const c = job.conflict;
  const newer = c ? newerSide(c) : null;
  const others = conflictSiblings(job, jobs);
  const rest = others.conflicts + others.queued;

  const answer = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const ok = await resolveConflict(job.id, policy, all && rest > 0);
    if (!ok) {
      setBusy(false);
      return;
    }
    // Answered jobs leave the question at once; their updates follow from the engine.
    const ids = [job.id];
    if (all) for (const j of Object.values(jobs)) if (j.parent_id === job.parent_id && j.state === "conflict") ids.push(j.id);
    onAnswered(ids);
  };

  return (
    <ModalDialog
      title="The file already exists"
      width={600}
      onClose={() => dismissConflict(job.id)}
      className="conflict-dialog"
      footer={
        <>
          <button type="button" className="btn" onClick={() => dismissConflict(job.id)}>
            Decide later
          </button>
          <button type="submit" form={formId} className="btn primary" disabled={busy}>
            {all && rest > 0 ? "Apply to all" : "Apply"}
          </button>
        </>
      }
    >
      <form id={formId} onSubmit={answer}>
        <p className="conflict-intro">
          <strong>{name}</strong> is already at the destination. What should this transfer do?
        </p>
        <div className="conflict-sides">
          <Side title="New file" place={where.source} path={sourcePath(job)} size={c?.source_size} modified={c?.source_modified} newer={newer === "source"} />
          <Side title="Existing file" place={where.dest} path={destPath(job)} size={c?.dest_size} modified={c?.dest_modified} newer={newer === "destination"} />
        </div>
        <fieldset className="conflict-choices">
          <legend>Choose what to do</legend>
          {CONFLICT_CHOICES.map((choice) => (
            <label key={choice.policy} className="conflict-choice">
              <input
                type="radio"
                name={`${formId}-policy`}
                value={choice.policy}
                checked={policy === choice.policy}
                onChange={() => setPolicy(choice.policy)}
              />
              <span>
                {choice.label}
                <span className="hint">{choice.hint}</span>
              </span>
            </label>
          ))}
        </fieldset>
        {job.parent_id && (
          <label className="check">
            <input type="checkbox" checked={all} disabled={rest === 0} onChange={(e) => setAll(e.target.checked)} data-apply-all />
            {rest === 0
              ? "No other file of this folder is waiting"
              : others.conflicts > 0
                ? `Do the same for the other files of this folder (${others.conflicts} more already ${others.conflicts === 1 ? "exists" : "exist"})`
                : "Do the same for the other files of this folder"}
          </label>
        )}
      </form>
    </ModalDialog>
  );
}

export function ConflictDialog() {
  const jobs = useUi((s) => s.jobs) as Record<string, QueueJob>;
  const dismissed = useUi((s) => s.conflictDismissed);
  const profiles = useUi((s) => s.profiles);
  // Jobs answered here whose update has not come back yet.
  const [answered, setAnswered] = useState<Record<string, true>>({});
  useEffect(() => {
    setAnswered((a) => {
      const still = Object.keys(a).filter((id) => jobs[id]?.state === "conflict");
      return still.length === Object.keys(a).length ? a : Object.fromEntries(still.map((id) => [id, true as const]));
    });
  }, [jobs]);
  // The question shown stays while its job waits, even when a job ahead of it in the queue
  // starts waiting too: the user is reading it.
  const [current, setCurrent] = useState<string | null>(null);
  const job = useMemo(() => {
    const aside = { ...dismissed, ...answered };
    const shown = current ? jobs[current] : undefined;
    return shown && shown.state === "conflict" && !aside[shown.id] ? shown : firstConflict(jobs, aside);
  }, [jobs, dismissed, answered, current]);
  useEffect(() => {
    if ((job?.id ?? null) !== current) setCurrent(job?.id ?? null);
  }, [job, current]);
  if (!job) return null;
  return (
    <Question
      key={job.id}
      job={job}
      jobs={jobs}
      profiles={profiles}
      onAnswered={(ids) => setAnswered((a) => ({ ...a, ...Object.fromEntries(ids.map((id) => [id, true as const])) }))}
    />
  );
}
