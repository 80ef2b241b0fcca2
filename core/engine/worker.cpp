// The worker of one admitted job: preparation, connections, the work itself, the outcome in the
// job row (with its history row, history.cpp) and the partial-file clean-up of a cancelled job.

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";

}  // namespace

void Engine::run_job(TransferJob job, runtime::CancelToken token, std::shared_ptr<StopSlot> stop) {
  for (;;) {
    auto next = run_admitted(std::move(job), std::move(token), std::move(stop));
    if (!next) return;
    job = std::move(*next->job);
    token = std::move(next->token);
    stop = std::move(next->stop);
  }
}

std::optional<Engine::Claim> Engine::run_admitted(TransferJob job, runtime::CancelToken token,
                                                  std::shared_ptr<StopSlot> stop) {
  const std::string id = job.id;
  // 1. Preparation, on the record the scheduler read. The profiles' connection keys (for the
  // pool) are read in the same transaction, once for the whole attempt.
  auto key_of = [](const Result<Profile>& p) { return p ? connection_key(*p) : std::string(); };
  std::optional<std::string> site;
  std::optional<std::string> dest;
  auto prepared = change_held(
      job,
      [](TransferJob& j) {
        j.state = JobState::Preparing;
        if (!j.started_at) j.started_at = now_secs();
        j.error.reset();
        j.error_code.reset();
      },
      std::nullopt,
      [&](store::Connection& c, const TransferJob& j) -> Result<void> {
        site = key_of(store::get_profile(c, j.profile_id));
        if (j.dest_profile_id) dest = key_of(store::get_profile(c, *j.dest_profile_id));
        return {};
      });
  if (!site) site = key_of(store::get_profile(*store_, job.profile_id));
  if (job.dest_profile_id && !dest) dest = key_of(store::get_profile(*store_, *job.dest_profile_id));
  // 2. The attempt's start, for the history row, set back by the time the job's earlier
  // attempts ran: a transfer paused midway and resumed is timed for all it moved.
  const auto started = runtime::clock()->now() - earlier_attempts(id);
  Result<TransferOutcome> result =
      prepared ? attempt(job, token, *site, dest) : Result<TransferOutcome>(fail(prepared.error()));

  // 7. Leave the running map, then read the stop reason. This thread runs the admission round
  // itself at once, and leaves the running map inside it: a job that round admits for the same
  // sites runs next on this thread, on the connection just pooled, after this one's outcome is
  // recorded. The scheduler is woken only when the round could not run (an engine not started
  // runs its rounds only when asked, for its tests).
  Claim next;
  next.ended = id;
  next.sites.push_back(job.profile_id);
  if (job.dest_profile_id) next.sites.push_back(*job.dest_profile_id);
  bool admitted = false;
  if (started_) {
    admitted = admit_from_worker(next);
  } else {
    leave_running(id);
  }
  if (!admitted) wake();
  const StopReason reason = stop->get();

  // 8. The outcome, with its history row in the same write.
  auto recorded = record_outcome(job, result, reason, started);
  const bool ended = recorded && (recorded->state == JobState::Completed || recorded->state == JobState::Failed ||
                                  recorded->state == JobState::Cancelled);
  keep_attempt_time(id, ended ? std::nullopt : std::optional(runtime::clock()->now() - started));
  if (!result && result.error().is(CoreError::Kind::Cancelled) && reason == StopReason::Cancel) remove_part_file(id);
  if (!recorded) {
    JYR_ERROR(kTarget, "transfer {}: could not record result: {}", id, recorded.error().display());
  } else if (recorded->state == JobState::Completed) {
    JYR_INFO(kTarget, "transfer: finished {}", job_file_name(*recorded));
  }
  worker_ended(id);
  // The destination is free now: a job that waited for it is admitted by the scheduler.
  if (!admitted || destination_wait_.exchange(false)) wake();
  if (!next.job) return std::nullopt;
  return next;
}

std::chrono::steady_clock::duration Engine::earlier_attempts(const std::string& id) {
  std::lock_guard lk(attempts_mu_);
  auto it = attempt_time_.find(id);
  return it == attempt_time_.end() ? std::chrono::steady_clock::duration::zero() : it->second;
}

void Engine::keep_attempt_time(const std::string& id, std::optional<std::chrono::steady_clock::duration> total) {
  std::lock_guard lk(attempts_mu_);
  if (total) {
    attempt_time_[id] = *total;
  } else {
    attempt_time_.erase(id);
  }
}

void Engine::worker_ended(const std::string& id) {
  {
    std::lock_guard lk(running_mu_);
    auto it = workers_.find(id);
    if (it != workers_.end()) workers_.erase(it);
  }
  running_cv_.notify_all();
}

Result<TransferOutcome> Engine::attempt(TransferJob& job, const runtime::CancelToken& token,
                                        const std::string& site_key, const std::optional<std::string>& dest_key) {
  JYR_INFO(kTarget, "transfer: starting {} {}", transfer_direction_text(job.direction), job_file_name(job));
  auto site = wait_for_connection(job.profile_id, site_key, token);
  if (!site) return fail(site.error());
  std::optional<Taken> dest;
  if (job.dest_profile_id && job.direction == TransferDirection::Copy) {
    auto d = wait_for_connection(*job.dest_profile_id, dest_key.value_or(std::string()), token);
    if (!d) {
      return_pooled_connection(std::move(site->key), job.profile_id, std::move(site->fs), true);
      return fail(d.error());
    }
    dest = std::move(*d);
  }
  std::shared_ptr<fs::FileSystem> dest_fs = dest ? dest->fs : nullptr;
  Result<TransferOutcome> result = job.is_dir ? expand_folder(job, site->fs, dest_fs, token)
                                              : execute_transfer(job, site->fs, token, dest_fs);
  const bool reuse = result.has_value();
  return_pooled_connection(std::move(site->key), job.profile_id, std::move(site->fs), reuse);
  if (dest) return_pooled_connection(std::move(dest->key), *job.dest_profile_id, std::move(dest->fs), reuse);
  return result;
}

Result<Engine::Taken> Engine::wait_for_connection(std::string_view profile_id, const std::string& key,
                                                  const runtime::CancelToken& token) {
  if (token.is_cancelled()) return fail(CoreError::cancelled());
  // A pooled connection is handed over at once: nothing to wait for, no task to start.
  if (auto pooled = take_idle_connection(profile_id, key)) return std::move(*pooled);
  // The connect runs on a task of its own so that a fired token abandons the wait at once; a
  // connection that arrives after the wait was given up is closed, never pooled.
  auto [tx, rx] = runtime::oneshot<Result<Taken>>();
  auto sender = std::make_shared<runtime::OneshotSender<Result<Taken>>>(std::move(tx));
  auto connect_token = token.child();
  const bool spawned = spawn_task(
      "engine-connect", [self = shared_from_this(), id = std::string(profile_id), sender, connect_token] {
        auto got = self->take_pooled_connection(id, connect_token);
        std::shared_ptr<fs::FileSystem> conn = got ? got->fs : nullptr;
        if (!sender->send(std::move(got)) && conn) (void)conn->close();
      });
  if (!spawned) return fail(CoreError::connection("no thread to connect on"));
  auto got = rx.recv(token);
  if (!got) return fail(CoreError::cancelled());
  return std::move(*got);
}

void Engine::leave_running(const std::string& id) {
  std::optional<Running> gone;  // its token and slot are dropped after the lock
  {
    std::lock_guard lk(running_mu_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      gone.emplace(std::move(it->second));
      running_.erase(it);
    }
  }
}

Result<TransferJob> Engine::record_outcome(TransferJob& job, const Result<TransferOutcome>& result, StopReason reason,
                                           std::chrono::steady_clock::time_point started) {
  // A file job that ends (completed, failed or cancelled) gets its history row in the same
  // transaction as the job's last write. A history row that cannot be written costs the job
  // nothing: it is logged and the job's outcome stands.
  JobWriteHook also;
  if (!job.is_dir) {
    also = [&](store::Connection& c, const TransferJob& j) -> Result<void> {
      if (j.state != JobState::Completed && j.state != JobState::Failed && j.state != JobState::Cancelled) return {};
      if (auto h = insert_history(c, j, started); !h)
        JYR_WARN(kTarget, "history: could not record {}: {}", job_file_name(j), h.error().display());
      return {};
    };
  }
  if (result) {
    return std::visit(
        [&](const auto& o) -> Result<TransferJob> {
          using O = std::decay_t<decltype(o)>;
          return change_held(job, [&](TransferJob& j) {
            if constexpr (std::is_same_v<O, outcome::Done>) {
              j.state = JobState::Completed;
              j.finished_at = now_secs();
              if (j.bytes_total) j.bytes_done = *j.bytes_total;
            } else if constexpr (std::is_same_v<O, outcome::Skipped>) {
              j.state = JobState::Completed;
              j.finished_at = now_secs();
              j.error = fmt::format("skipped: {}", o.reason);
              j.error_code = "SKIPPED";
            } else if constexpr (std::is_same_v<O, outcome::Expanded>) {
              j.state = JobState::Completed;
              j.finished_at = now_secs();
              j.error = fmt::format("{} file(s) queued", o.count);
              j.error_code = "EXPANDED";
            } else {
              j.state = JobState::Conflict;
              j.conflict = o.info;
            }
          }, std::nullopt, also);
        },
        *result);
  }
  const CoreError& err = result.error();
  if (err.is(CoreError::Kind::Cancelled)) {
    return change_held(job, [&](TransferJob& j) {
      switch (reason) {
        case StopReason::Cancel:
          j.state = JobState::Cancelled;
          j.finished_at = now_secs();
          break;
        case StopReason::Pause: j.state = JobState::Paused; break;
        case StopReason::None: j.state = JobState::Queued; break;
      }
    }, std::nullopt, also);
  }
  const CommandError ce = err.to_command_error();
  const bool retryable = is_retryable(err);
  const auto base = runtime::timings().retry_base_delay;
  auto written = change_held(job, [&](TransferJob& j) {
    j.attempts += 1;
    j.error = ce.message;
    j.error_code = ce.code;
    if (retryable && j.attempts < j.max_attempts) {
      j.state = JobState::RetryWait;
      j.next_attempt_at = now_secs() + retry_delay(j.attempts, base).count();
    } else {
      j.state = JobState::Failed;
      j.finished_at = now_secs();
    }
  }, std::nullopt, also);
  if (written) {
    if (written->state == JobState::RetryWait) {
      JYR_WARN(kTarget, "transfer: {} failed (attempt {}/{}), retrying: {}", job_file_name(*written), written->attempts,
               written->max_attempts, ce.message);
    } else {
      JYR_ERROR(kTarget, "transfer: {} failed: {}", job_file_name(*written), ce.message);
    }
  }
  return written;
}

void Engine::remove_part_file(const std::string& id) {
  auto job = load_job(*store_, id);
  if (!job || job->is_dir) return;
  auto remove_on_site = [&](const std::string& profile_id, const std::string& path) {
    auto conn = connector_->connect_by_id(profile_id, runtime::CancelToken());
    if (!conn) return;
    (void)(*conn)->remove_file(part_path(path));
    (void)(*conn)->close();
  };
  switch (job->direction) {
    case TransferDirection::Upload: remove_on_site(job->profile_id, job->remote_path); break;
    case TransferDirection::Download: (void)local_->remove_file(part_path(job->local_path)); break;
    case TransferDirection::Copy:
      if (job->dest_profile_id) remove_on_site(*job->dest_profile_id, job->local_path);
      break;
  }
}

}  // namespace jyr_core::engine
