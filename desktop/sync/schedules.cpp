/*
 * Runs stored folder syncs when they fall due and records how each one went. A loop wakes at a
 * fixed interval, lists the jobs and spawns a task for each enabled one that is due; a manual
 * start enters the same run function without the due check. A run claims its job's id in the
 * shared Running set, syncs, writes the outcome to the store and releases the id, so two runs of
 * one job never overlap. Running must be managed by the application beforehand, because a run that
 * does not find it only logs an error and ends.
 */
#include "desktop/sync/schedules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/schedule.hpp"
#include "core/store/schedules.hpp"
#include "core/sync/compare.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/state.hpp"
#include "desktop/sync/sync.hpp"

namespace jyr_transfer_lib::schedules {

using jyr_core::CoreError;
using jyr_core::ScheduledJob;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::schedules";

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             jyr_core::runtime::clock()->wall_now().time_since_epoch())
      .count();
}

// Compares, plans and applies; the outcome text, or the failure of the run as a whole.
jyr_core::Result<std::string> sync_job(AppState& state, const ScheduledJob& job,
                                       const jyr_core::runtime::CancelToken& token) {
  auto left = sync::open_endpoint(state, job.left, token);
  if (!left) return jyr_core::fail(left.error());
  auto right = sync::open_endpoint(state, job.right, token);
  if (!right) {
    (void)(*left)->close();
    return jyr_core::fail(right.error());
  }
  auto rows = jyr_core::sync::compare_trees(*left, job.left.path, *right, job.right.path, job.options, token);
  // These two backends serve the comparison only, since apply_items opens its own pair. They are
  // closed before the result is examined, so a failed comparison closes them too.
  sync::close_endpoints(**left, **right);
  if (!rows) return jyr_core::fail(rows.error());

  sync::plan_actions(*rows, job.mode, job.delete_extra);
  std::vector<jyr_core::sync::DiffItem> work;
  for (auto& row : *rows)
    if (row.action != jyr_core::sync::SyncAction::Skip) work.push_back(std::move(row));
  // Returning here spares an up-to-date job the second opening of both sides.
  if (work.empty()) return outcome_text(true, 0, 0, {});

  auto applied = sync::apply_items(state, job.left, job.right, std::move(work));
  if (!applied) return jyr_core::fail(applied.error());
  return outcome_text(false, applied->queued, applied->deleted, applied->errors);
}

}  // namespace

bool Running::insert(const std::string& id) {
  std::lock_guard lk(mu_);
  // Testing and claiming are one step under the lock, so of two callers with the same id only one
  // gets true.
  return ids_.insert(id).second;
}

void Running::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  ids_.erase(id);
  // Waiters ask only for an empty set, so only a removal that leaves it empty wakes them.
  if (ids_.empty()) idle_.notify_all();
}

bool Running::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return ids_.count(id) != 0;
}

bool Running::wait_idle(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [&] { return ids_.empty(); });
}

std::string outcome_text(bool nothing_to_do, std::uint64_t queued, std::uint64_t deleted,
                         const std::vector<std::string>& errors) {
  // The other arguments are ignored in this case. Otherwise 3 queued, 1 deleted and the errors "a:
  // x" and "b: y" give "3 transfer(s) queued, 1 deleted, 2 problem(s): a: x".
  if (nothing_to_do) return "Already up to date";
  std::string text = fmt::format("{} transfer(s) queued", queued);
  if (deleted > 0) text += fmt::format(", {} deleted", deleted);
  if (!errors.empty()) text += fmt::format(", {} problem(s): {}", errors.size(), errors.front());
  return text;
}

bool is_due(const ScheduledJob& job) {
  const auto zone = jyr_core::schedule::LocalZone::current();
  const auto now = jyr_core::schedule::now(zone);
  auto base = jyr_core::schedule::from_unix(zone, job.last_run.value_or(job.created_at)).value_or(now);
  return jyr_core::schedule::is_due(now, jyr_core::schedule::next_run(zone, job.timetable, base));
}

void run_schedule(ScheduledJob job, AppHandle& app, bool only_if_due) {
  auto running = app.managed().get<Running>();
  if (!running) {
    JYR_ERROR(kTarget, "schedules: the runner is not set up; \"{}\" not run", job.name);
    return;
  }
  // The claim precedes the due check below, so no other run of this job can store a new last_run
  // between that check and the work. Each return after this point has to remove the id, or the job
  // would be refused until the program restarts.
  if (!running->insert(job.id)) return;
  auto state = app.state();
  if (!state) {
    running->remove(job.id);
    return;
  }
  if (only_if_due) {
    // The pass read the job before an earlier run of it may have stored its new last run: only
    // the stored job, still enabled and still due, runs.
    std::optional<ScheduledJob> fresh;
    // If the store cannot be read, fresh stays empty and this run is dropped; a later pass looks
    // at the job again.
    if (auto jobs = jyr_core::store::list_schedules(*state->store)) {
      for (auto& stored : *jobs)
        if (stored.id == job.id) fresh = std::move(stored);
    }
    if (!fresh || !fresh->enabled || !is_due(*fresh)) {
      running->remove(job.id);
      return;
    }
    job = std::move(*fresh);
  }
  JYR_INFO(kTarget, "schedule: running \"{}\"", job.name);

  // Nothing stops a run but the end of the program.
  jyr_core::runtime::CancelToken token = state->engine ? state->engine->shutdown_token().child()
                                                       : jyr_core::runtime::CancelToken{};
  auto outcome = sync_job(*state, job, token);
  std::string text = outcome ? *outcome : "Failed: " + outcome.error().to_command_error().message;

  // A failed run sets last_run as well, so the timetable is counted from the attempt, not from the
  // last success.
  job.last_run = now_unix();
  job.last_result = text;
  JYR_INFO(kTarget, "schedule: \"{}\": {}", job.name, text);

  // Only the outcome is written, onto what the store holds now: edits made meanwhile stay, and
  // a job deleted meanwhile stays deleted.
  if (auto jobs = jyr_core::store::list_schedules(*state->store)) {
    for (auto& stored : *jobs) {
      if (stored.id != job.id) continue;
      stored.last_run = job.last_run;
      stored.last_result = job.last_result;
      (void)jyr_core::store::save_schedule(*state->store, stored);
      break;
    }
  }
  // The id is released only once the outcome has been written, so a timed run waiting to start
  // reads the new last_run. The event comes last, when a page that reloads the list can already
  // see the result.
  running->remove(job.id);
  (void)app.host().emit("schedules-changed", jyr_core::Json(nullptr));
}

void spawn_run(ScheduledJob job, AppHandle& app, bool only_if_due) {
  jyr_core::runtime::spawn("scheduled job", [job = std::move(job), &app, only_if_due]() mutable {
    run_schedule(std::move(job), app, only_if_due);
  }).detach();
}

void run_pass(AppHandle& app) {
  auto state = app.state();
  if (!state) return;
  auto jobs = jyr_core::store::list_schedules(*state->store);
  if (!jobs) {
    JYR_ERROR(kTarget, "schedules: {}", jobs.error().display());
    return;
  }
  // A job whose run outlasts the interval still looks due, because its last_run is written at the
  // end. It is spawned again here, and that task ends at Running::insert.
  for (auto& job : *jobs)
    if (job.enabled && is_due(job)) spawn_run(std::move(job), app, true);
}

void run_loop(AppHandle& app, jyr_core::runtime::CancelToken stop) {
  while (jyr_core::runtime::sleep_for(stop, jyr_core::runtime::timings().schedule_pass)) run_pass(app);
  // Runs hold the application; they end soon after the engine's shutdown.
  if (auto running = app.managed().get<Running>()) (void)running->wait_idle(std::chrono::seconds(30));
}

void start_runner(AppHandle& app) {
  auto state = app.state();
  // Without an engine there is no shutdown token to end the loop, so none is started.
  if (!state || !state->engine) return;
  app.keep_task(jyr_core::runtime::spawn(
      "schedule runner", [&app, stop = state->engine->shutdown_token()] { run_loop(app, stop); }));
}

}  // namespace jyr_transfer_lib::schedules
