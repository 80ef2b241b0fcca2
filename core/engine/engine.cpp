/*
 * Starts and stops the engine, writes changed job rows and carries out the user's commands on the
 * queue. Pause and cancel go over a job and its direct children: a job with a running worker is
 * signalled through its stop slot and token, while the row of a waiting one is changed here.
 * Record changes end in change_held, which writes under the row's version, tries again on a fresh
 * row after a lost race and sends JobUpdated. The requeue at start and the deletes are plain SQL
 * outside that path. Workers and the scheduler run as counted tasks, so a caller can wait for them
 * after shutdown.
 */
#include "core/engine/engine.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "core/sync/compare.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";
// One write on the record as given, then at most two more, each on a freshly read row.
constexpr int kChangeTries = 3;

// A lost version race is told from other Database errors by its text alone: if the store's wording
// changed, change_held would give up at the first race.
bool is_stale_version(const CoreError& e) {
  return e.is(CoreError::Kind::Database) && e.text().find("modified concurrently") != std::string::npos;
}

}  // namespace

// ---- free helpers ----

bool limits_apply(const Settings& settings, int hour) {
  if (!settings.limit_schedule) return true;
  const int from = settings.limit_schedule->from_hour;
  const int to = settings.limit_schedule->to_hour;
  if (from == to) return true;
  // The end hour is exclusive. With 9 to 17, hour 17 is outside. With 22 to 6 the window wraps:
  // hour 23 is inside since 23 < 22 fails, and hour 12 is outside since 12 >= 6 and 12 < 22.
  bool outside = from < to ? (hour >= to || hour < from) : (hour >= to && hour < from);
  return !outside;
}

bool is_retryable(const CoreError& error) { return error.retryable(); }

std::chrono::seconds retry_delay(std::uint32_t attempts, std::chrono::milliseconds base) {
  // Attempts 0 and 1 both give exponent 0, the plain base; the guard on 0 keeps the unsigned
  // subtraction from wrapping round.
  const std::uint32_t e = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 20);
  // base * 2^e, saturating, then capped at 120 s.
  using ms = std::chrono::milliseconds;
  const std::int64_t cap = 120'000;
  std::int64_t b = std::max<std::int64_t>(base.count(), 0);
  std::int64_t d = b;
  // Doubling stops once the cap is passed. With a base of 5 s and 6 attempts, e is 5 and d goes 5,
  // 10, 20, 40, 80, 160 s, then is cut to 120 s, so the draw lies between 60 and 120 s.
  for (std::uint32_t i = 0; i < e && d <= cap; ++i) d = d > std::numeric_limits<std::int64_t>::max() / 2 ? cap + 1 : d * 2;
  if (d > cap) d = cap;
  (void)ms{};
  // A zero or negative base ends here with the shortest delay.
  if (d == 0) return std::chrono::seconds(1);
  // One generator per thread, so that workers can draw at the same time without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(d / 2, d);
  std::int64_t secs = pick(rng) / 1000;
  // The division drops the fraction: a draw of 700 ms gives 0 and is raised to 1.
  return std::chrono::seconds(std::max<std::int64_t>(secs, 1));
}

std::optional<CoreError> check_entry_name(std::string_view name) {
  auto checked = sync::check_entry_name(name);
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

// ---- the engine ----

std::shared_ptr<Engine> Engine::create(std::shared_ptr<ProfileConnector> connector,
                                       std::shared_ptr<store::Store> store, std::shared_ptr<fs::FileSystem> local) {
  // The constructor is private, which std::make_shared cannot reach. The engine must be owned by a
  // shared_ptr because start calls shared_from_this.
  return std::shared_ptr<Engine>(new Engine(std::move(connector), std::move(store), std::move(local)));
}

Engine::Engine(std::shared_ptr<ProfileConnector> connector, std::shared_ptr<store::Store> store,
               std::shared_ptr<fs::FileSystem> local)
    : connector_(std::move(connector)),
      store_(std::move(store)),
      local_(std::move(local)),
      events_(kEventCapacity),
      upload_throttle_(std::make_shared<throttle::Throttle>()),
      download_throttle_(std::make_shared<throttle::Throttle>()) {
  // A null connector is replaced, so connector_ can be called without a check and a connect then
  // fails with an ordinary error.
  if (!connector_) connector_ = std::make_shared<NoConnector>();
}

// Covers an engine dropped without a call to shutdown: holders of its shutdown token still see the
// end.
Engine::~Engine() { shutdown_.cancel(); }

Result<void> Engine::start() {
  // The exchange lets one caller through; later calls answer success without doing anything. A
  // failed requeue clears the flag again, so start can be retried.
  if (started_.exchange(true)) return {};
  auto changed = requeue_interrupted();
  if (!changed) {
    started_ = false;
    return fail(changed.error());
  }
  if (*changed > 0) JYR_INFO(kTarget, "queue: recovered {} interrupted transfer(s); they will resume", *changed);
  // Spawned only after the requeue: a job the scheduler had already admitted would otherwise be
  // put back to queued under its running worker. The captured pointer keeps the engine alive as
  // long as the scheduler runs.
  spawn_task("engine-scheduler", [self = shared_from_this()] { self->run_scheduler(); });
  return {};
}

Result<int> Engine::requeue_interrupted() {
  return store_->with_conn([](store::Connection& c) {
    return c.execute(
        "UPDATE transfer_jobs SET state = 'queued', version = version + 1 "
        "WHERE state IN ('preparing', 'active', 'verifying')");
  });
}

void Engine::shutdown() {
  shutdown_.cancel();
  std::vector<runtime::CancelToken> tokens;
  {
    // Only the tokens are copied under the lock. The stop slots are left alone, so a worker
    // without an earlier pause or cancel finds StopReason::None.
    std::lock_guard lk(running_mu_);
    for (auto& [id, entry] : running_) tokens.push_back(entry.token);
  }
  // Cancelled outside the lock: a token's callbacks may take locks of their own.
  for (auto& t : tokens) t.cancel();
  empty_pool();
}

void Engine::send(EngineEvent event) { (void)events_.send(std::move(event)); }

// ---- job changes ----

Result<TransferJob> Engine::change_job(std::string_view id, const std::function<void(TransferJob&)>& change) {
  return change_job(id, change, std::nullopt);
}

Result<TransferJob> Engine::change_job(std::string_view id, const std::function<void(TransferJob&)>& change,
                                       const std::optional<std::optional<std::string>>& stamp) {
  auto job = load_job(*store_, id);
  if (!job) return fail(job.error());
  return change_held(*job, change, stamp);
}

Result<TransferJob> Engine::change_held(TransferJob& job, const std::function<void(TransferJob&)>& change,
                                        const std::optional<std::optional<std::string>>& stamp,
                                        const JobWriteHook& also) {
  // Works on a copy, so the caller's record stays as it was when the call fails.
  TransferJob base = job;
  for (int round = 0; round < kChangeTries; ++round) {
    if (round > 0) {
      // The write lost a race: read the row again and apply the change to what it holds.
      auto current = load_job(*store_, job.id);
      if (!current) return fail(current.error());
      base = std::move(*current);
    }
    // The change can run up to three times, each time on a different base, so it must give a
    // correct result when repeated and must not use up what it captures. A refused move ends the
    // call at once, without another try.
    auto next = changed_job(base, change);
    if (!next) return fail(next.error());
    const std::int64_t now = now_secs();
    const store::GroupCommit::Write write = [&](store::Connection& c) -> Result<void> {
      if (auto w = write_job(c, *next, now, stamp); !w) return w;
      if (also) return also(c, *next);
      return {};
    };
    auto written = writes_.run(*store_, write);
    if (written) {
      // Brings the record in memory level with the row, so that the worker's next change_held is
      // written under the current version.
      next->version += 1;
      next->updated_at = now;
      job = *next;
      send(event::JobUpdated{*next});
      return std::move(*next);
    }
    if (!is_stale_version(written.error())) return fail(written.error());
  }
  return fail(CoreError::database(fmt::format("job {}: too many concurrent updates", job.id)));
}

Result<TransferJob> Engine::set_destination_path(TransferJob& job, std::string path) {
  const TransferDirection direction = job.direction;
  // The path is copied rather than moved in, since change_held may call this again. For a copy
  // between sites, local_path holds the path on the destination site, so it shares the branch of a
  // download.
  return change_held(job, [&](TransferJob& j) {
    if (direction == TransferDirection::Upload) {
      j.remote_path = path;
    } else {
      j.local_path = path;
    }
  });
}

Result<TransferJob> Engine::mark_verifying(TransferJob& job) {
  return change_held(job, [](TransferJob& j) { j.state = JobState::Verifying; });
}

Result<TransferJob> Engine::record_digest(TransferJob& job, std::optional<std::string> digest) {
  return change_held(job, [&](TransferJob& j) { j.digest = digest; });
}

Result<std::vector<std::string>> Engine::collect_job_tree(std::string_view id) {
  auto children = list_children(*store_, id);
  if (!children) return fail(children.error());
  // The id goes in first without a check that its row exists, so remove on an unknown id still
  // runs through to its event.
  std::vector<std::string> ids{std::string(id)};
  for (auto& c : *children) ids.push_back(std::move(c.id));
  return ids;
}

// Calls back once per id, the parent before its children. The first error ends the walk, and what
// was done to earlier jobs stays done.
Result<void> Engine::for_each_in_tree(std::string_view id, const std::function<Result<void>(const std::string&)>& each) {
  // A folder being expanded queues children while the tree is gone over: the tree is read again
  // until it shows no job that was not yet seen.
  std::set<std::string, std::less<>> seen;
  for (;;) {
    auto ids = collect_job_tree(id);
    if (!ids) return fail(ids.error());
    bool fresh = false;
    for (const auto& jid : *ids) {
      if (!seen.insert(jid).second) continue;
      fresh = true;
      if (auto r = each(jid); !r) return r;
    }
    if (!fresh) return {};
  }
}

Result<void> Engine::pause(std::string_view id) {
  return for_each_in_tree(id, [&](const std::string& jid) -> Result<void> {
    // A running job's row is not touched here: its worker sees the reason and records the outcome
    // itself.
    if (stop_running(jid, StopReason::Pause)) return {};
    auto job = load_job(*store_, jid);
    if (!job) return fail(job.error());
    if (job->state == JobState::Queued || job->state == JobState::RetryWait) {
      auto r = change_job(jid, [](TransferJob& j) {
        // The state is tested again on the record being changed, because the job may have been
        // admitted or ended since the read above.
        if (j.state == JobState::Queued || j.state == JobState::RetryWait) j.state = JobState::Paused;
      });
      if (!r) return fail(r.error());
    }
    // The scheduler may have admitted the job, from its earlier read of the queue, since the check
    // above: its worker stops too.
    stop_running(jid, StopReason::Pause);
    return {};
  });
}

Result<void> Engine::resume(std::string_view id) {
  auto ids = collect_job_tree(id);
  if (!ids) return fail(ids.error());
  Result<void> result{};
  for (const auto& jid : *ids) {
    auto job = load_job(*store_, jid);
    if (!job) {
      result = fail(job.error());
      break;
    }
    const JobState s = job->state;
    if (s != JobState::Paused && s != JobState::RetryWait && s != JobState::Failed && s != JobState::Cancelled)
      continue;
    auto r = change_job(jid, [](TransferJob& j) {
      // A paused job keeps its count of attempts, while a failed, cancelled or retrying one starts
      // over: a job that failed after 5 attempts has its next delay worked out from the first
      // again.
      if (j.state != JobState::Paused) j.attempts = 0;
      j.state = JobState::Queued;
      j.error.reset();
      j.error_code.reset();
      j.next_attempt_at.reset();
    });
    if (!r) {
      result = fail(r.error());
      break;
    }
  }
  // Done after an error too, since jobs earlier in the list may already be queued.
  wake();
  return result;
}

bool Engine::stop_running(std::string_view id, StopReason reason) {
  runtime::CancelToken token;
  {
    std::lock_guard lk(running_mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    {
      std::lock_guard slk(it->second.stop->mu);
      // The latest request wins: a cancel that follows a pause before the worker has read the slot
      // replaces it.
      it->second.stop->reason = reason;
    }
    // The token is taken out as a copy and cancelled after the lock is released, for the same
    // reason as in shutdown.
    token = it->second.token;
  }
  // The reason is set before the cancel, so the worker always sees it.
  token.cancel();
  return true;
}

bool Engine::take_overwritten(std::string_view id) {
  std::lock_guard lk(overwritten_mu_);
  auto it = overwritten_.find(id);
  if (it == overwritten_.end()) return false;
  overwritten_.erase(it);
  return true;
}

void Engine::mark_overwritten(const std::string& id) {
  std::lock_guard lk(overwritten_mu_);
  overwritten_.insert(id);
}

// ---- control ----

Result<std::vector<TransferJob>> Engine::enqueue(const std::vector<NewTransfer>& requests) {
  // Read once, so every job of the call is built from the same settings.
  auto settings = store::load_settings(*store_);
  if (!settings) return fail(settings.error());
  std::vector<TransferJob> added;
  Result<void> result{};
  for (const auto& req : requests) {
    // Catches both mismatches: a copy without a destination site, and an upload or download that
    // names one.
    if ((req.direction == TransferDirection::Copy) != req.dest_profile_id.has_value()) {
      result = fail(CoreError::invalid("a site-to-site copy needs a destination site, and only a copy has one"));
      break;
    }
    auto job = new_job(*settings, req, nullptr);
    if (auto r = insert_job(*store_, job); !r) {
      result = fail(r.error());
      break;
    }
    added.push_back(std::move(job));
  }
  if (!result) {
    // Jobs stored before the failure stay queued; the scheduler finds them on its next round.
    if (!added.empty()) wake();
    return fail(result.error());
  }
  if (!added.empty()) {
    send(event::JobsAdded{added});
    wake();
  }
  return added;
}

Result<void> Engine::cancel(std::string_view id) {
  return for_each_in_tree(id, [&](const std::string& jid) -> Result<void> {
    if (stop_running(jid, StopReason::Cancel)) return {};
    auto job = load_job(*store_, jid);
    if (!job) return fail(job.error());
    auto ended = [](JobState s) {
      return s == JobState::Completed || s == JobState::Failed || s == JobState::Cancelled;
    };
    if (ended(job->state)) return {};
    auto r = change_job(jid, [&](TransferJob& j) {
      // A worker may have ended the job since it was read.
      if (ended(j.state)) return;
      j.state = JobState::Cancelled;
      j.finished_at = now_secs();
    });
    if (!r) return fail(r.error());
    // As in pause: a worker admitted since the check above stops too.
    stop_running(jid, StopReason::Cancel);
    // Reached only for a job that had no worker at the first check. The result is dropped because
    // a job that never ran has no partial file.
    if (r->direction == TransferDirection::Download && !r->is_dir) (void)local_->remove_file(part_path(r->local_path));
    return {};
  });
}

Result<void> Engine::remove(std::string_view id) {
  auto ids = collect_job_tree(id);
  if (!ids) return fail(ids.error());
  bool stopped = false;
  for (const auto& jid : *ids) stopped |= stop_running(jid, StopReason::Cancel);
  if (stopped) {
    // A worker that still runs would write to the row, and its copy to the partial file, after
    // the row is gone: wait until every stopped worker has let go of its job.
    std::unique_lock lk(running_mu_);
    running_cv_.wait_for(lk, runtime::timings().remove_wait, [&] {
      // Looks at workers_ and not running_, because a worker leaves running_ first and may still
      // be recording its outcome. The wait is bounded by remove_wait.
      return std::none_of(ids->begin(), ids->end(), [&](const std::string& j) { return workers_.count(j) != 0; });
    });
  }
  auto del = store_->with_conn([&](store::Connection& c) {
    return c.execute("DELETE FROM transfer_jobs WHERE id = ?1 OR parent_id = ?1", id);
  });
  if (!del) return fail(del.error());
  send(event::JobRemoved{std::string(id)});
  return {};
}

Result<std::uint64_t> Engine::clear_finished() {
  auto del = store_->with_conn([](store::Connection& c) {
    return c.execute(
        "DELETE FROM transfer_jobs WHERE state IN ('completed', 'cancelled')\n"
        "AND (parent_id IS NULL OR parent_id NOT IN (SELECT id FROM transfer_jobs WHERE state NOT IN "
        "('completed','cancelled')))");
  });
  if (!del) return fail(del.error());
  send(event::QueueChanged{});
  return static_cast<std::uint64_t>(*del);
}

Result<bool> Engine::is_idle() {
  if (running_count() != 0) return false;
  static constexpr std::array<JobState, 5> kWaiting = {JobState::Queued, JobState::Preparing, JobState::Active,
                                                       JobState::Verifying, JobState::RetryWait};
  auto any = any_job_in_states(*store_, kWaiting);
  if (!any) return fail(any.error());
  if (*any) return false;
  // Counted again because a worker may have started while the store was being read.
  return running_count() == 0;
}

std::size_t Engine::running_count() const {
  std::lock_guard lk(running_mu_);
  return workers_.size();
}

bool Engine::wait_workers_ended(std::chrono::milliseconds limit) {
  std::unique_lock lk(tasks_mu_);
  return tasks_cv_.wait_for(lk, limit, [&] { return tasks_ == 0; });
}

void Engine::task_started() {
  std::lock_guard lk(tasks_mu_);
  ++tasks_;
}

void Engine::task_ended() {
  std::lock_guard lk(tasks_mu_);
  --tasks_;
  // Notified with the lock held, so a waiter cannot return, and perhaps let the engine go, before
  // this call is done with the condition variable.
  tasks_cv_.notify_all();
}

bool Engine::spawn_task(std::string name, std::function<void()> fn) {
  // Counted before the spawn, so that wait_workers_ended cannot see zero while a task is still
  // starting; a failed spawn takes the count back.
  task_started();
  auto handle = runtime::spawn(std::move(name), [this, fn = std::move(fn)] {
    struct Ended {
      Engine* e;
      // A destructor does the count, so it also runs when fn leaves by an exception. It runs
      // before fn is destroyed, so an engine pointer captured in fn keeps `this` valid until then.
      ~Ended() { e->task_ended(); }
    } ended{this};
    fn();
  });
  if (!handle) {
    task_ended();
    return false;
  }
  return true;
}

// Two jobs that write the same place get the same key: an upload and a copy to /a on site p1 both
// give "site:p1", a newline, then "/a". Downloads have a prefix of their own, so a local path
// never matches a site's.
std::string Engine::destination_key(const TransferJob& job) {
  switch (job.direction) {
    case TransferDirection::Upload: return fmt::format("site:{}\n{}", job.profile_id, job.remote_path);
    case TransferDirection::Download: return fmt::format("local\n{}", job.local_path);
    case TransferDirection::Copy: return fmt::format("site:{}\n{}", job.dest_profile_id.value_or(""), job.local_path);
  }
  return {};
}

}  // namespace jyr_core::engine
