#pragma once

// Scheduled folder syncs: the runner that starts the stored jobs when their timetable says so,
// and the one run of a job (open both sides, compare, plan, queue the work, record the outcome).
//
//   app.managed().manage(std::make_shared<schedules::Running>());   // at start-up, empty
//   schedules::start_runner(app);                                   // looks every Timings::schedule_pass
//
// A run does not wait for the transfers it queues. Its outcome goes into the job's last_run and
// last_result, the log and the event "schedules-changed" (payload null).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/records/schedule.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::schedules {

// The managed state: the ids of the jobs whose run is under way. Held only for one insert or one
// removal, never across a wait.
class Running {
 public:
  // False when the id is already there (its run is under way).
  bool insert(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  // Waits until no run is under way, at most `limit`; true when none is.
  bool wait_idle(std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::set<std::string> ids_;
};

// The text stored in last_result for an applied run: "Already up to date" when nothing was to
// be done, else "{} transfer(s) queued", then ", {} deleted" when something was deleted, then
// ", {} problem(s): {}" with the first item error when there were any.
std::string outcome_text(bool nothing_to_do, std::uint64_t queued, std::uint64_t deleted,
                         const std::vector<std::string>& errors);

// True when the job's timetable, counted from its last run (else its creation; a time outside the
// handled dates counts as now), says it is due at the clock's current time.
bool is_due(const jyr_core::ScheduledJob& job);

// One run of the job, on the caller's thread. Ends at once, without a trace, when a run of the
// same job is under way, and with `only_if_due` also when the stored job is gone, disabled or no
// longer due (a run that ended meanwhile stored its new last run); it then runs the stored copy.
// The run stops early (as a failure) when the engine shuts down.
void run_schedule(jyr_core::ScheduledJob job, AppHandle& app, bool only_if_due = false);
// Starts run_schedule on a task of its own.
void spawn_run(jyr_core::ScheduledJob job, AppHandle& app, bool only_if_due = false);

// One look at the stored jobs: every enabled job that is due (by its timetable, from its last
// run or else its creation) is started on a task of its own.
void run_pass(AppHandle& app);

// The background task: a pass every Timings::schedule_pass until the token is cancelled, then
// waits for the runs under way to end.
void run_loop(AppHandle& app, jyr_core::runtime::CancelToken stop);
// Starts run_loop as a task the application joins when it goes, stopped by the engine's shutdown.
void start_runner(AppHandle& app);

}  // namespace jyr_transfer_lib::schedules
