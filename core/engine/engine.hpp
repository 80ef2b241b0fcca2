#pragma once

// The transfer engine: the persistent queue of transfer jobs and everything that runs it.
//
//   auto engine = engine::Engine::create(connector, store, std::make_shared<fs::LocalFs>());
//   auto events = engine->subscribe();
//   engine->start();                         // requeues interrupted jobs, starts the scheduler
//   engine->enqueue({request});              // the scheduler admits it, a worker runs it
//   ...
//   engine->shutdown();                      // at exit; running jobs go back to queued
//
// Threads: one scheduler task; worker tasks, each running an admitted job and then, when the
// admission round it runs as its job ends admits a job of the same sites, that job too (it
// finds the connection it left in the pool); for a large file, the source side on a task of its
// own joined to the worker (the destination side) by a BytePipe, and a progress ticker. Every
// change of a job row goes through change_job (reload, change, check the move, versioned write,
// up to three tries). Lock order: the admission lock, then the store's lock or the running map;
// the running map, then a stop slot; the store's lock is never taken while the running map or
// the pool is locked, and no other engine lock is held across a wait.
//
// Where the parts live: engine.cpp (life, job changes, control), scheduler.cpp, worker.cpp (one
// admitted job), transfer.cpp (one file), expand.cpp (a folder job), ticker.cpp (progress),
// pool.cpp (idle connections per site), history.cpp (the history rows).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/connector.hpp"
#include "core/engine/events.hpp"
#include "core/engine/job.hpp"
#include "core/fs/fs.hpp"
#include "core/records/profile.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/cancel.hpp"
#include "core/runtime/notify.hpp"
#include "core/store/group_commit.hpp"
#include "core/throttle.hpp"

namespace jyr_core::store {
class Store;
}

namespace jyr_core::engine {

// Why a running job was stopped: none (engine shutdown), pause or cancel.
enum class StopReason : std::uint8_t { None = 0, Pause = 1, Cancel = 2 };

// The stop reason shared by the engine and one running worker.
struct StopSlot {
  std::mutex mu;
  StopReason reason = StopReason::None;
  StopReason get() {
    std::lock_guard lk(mu);
    return reason;
  }
};

// What one attempt produced when it did not fail.
namespace outcome {
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Skipped {
  std::string reason;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
struct Conflict {
  ConflictInfo info;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Expanded {
  std::uint64_t count = 0;
  friend bool operator==(const Expanded&, const Expanded&) = default;
};
}  // namespace outcome
using TransferOutcome = std::variant<outcome::Done, outcome::Skipped, outcome::Conflict, outcome::Expanded>;

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Limits apply unless a schedule is set with differing hours and `hour` lies outside
// [from_hour, to_hour) (wrapping past midnight when from_hour > to_hour).
bool limits_apply(const Settings& settings, int hour);

// True for Connection, Integrity, Transfer and Storage, and Io of the transient kinds.
bool is_retryable(const CoreError& error);

// The delay before the next try after `attempts` failed attempts: base * 2^(attempts-1), at most
// 120 s, drawn uniformly from its upper half in whole milliseconds, in whole seconds, at least 1.
std::chrono::seconds retry_delay(std::uint32_t attempts, std::chrono::milliseconds base);

// Why an entry of a folder listing is left out of a folder transfer (Path "unsafe entry name {}"
// or "entry name contains a separator: {}"), or nothing for a usable name.
std::optional<CoreError> check_entry_name(std::string_view name);

// The connection key of a profile: "{protocol}|{host}|{port}|{username}|{passive}" with the
// protocol's variant name and the passive option as None, Some(true) or Some(false); empty when
// the profile cannot be loaded.
std::string connection_key(const store::Store& store, std::string_view profile_id);
std::string connection_key(const Profile& profile);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // The engine over a store, a connector and the local disk, with an event broadcast of
  // kEventCapacity messages. Built once, not started.
  static std::shared_ptr<Engine> create(std::shared_ptr<ProfileConnector> connector,
                                        std::shared_ptr<store::Store> store, std::shared_ptr<fs::FileSystem> local);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- life ----
  // Requeues jobs left preparing, active or verifying by an earlier run (logged), then spawns
  // the scheduler. Runs once.
  Result<void> start();
  // The first step of start: jobs left preparing, active or verifying become queued (version + 1,
  // no event); answers how many.
  Result<int> requeue_interrupted();
  // Cancels the shutdown token (the parent of every job token) and every running job without a
  // stop reason, empties the pool and closes its connections on a task of their own. Returns at
  // once; may be called again.
  void shutdown();
  bool is_shut_down() const { return shutdown_.is_cancelled(); }
  // Cancelled by shutdown: tasks that follow the engine end with it.
  runtime::CancelToken shutdown_token() const { return shutdown_; }

  // ---- events ----
  runtime::BroadcastReceiver<EngineEvent> subscribe() const { return events_.subscribe(); }
  void send(EngineEvent event);
  // Makes the scheduler start its next round at once (kept when it is busy).
  void wake() { wake_.notify_one(); }

  // ---- job changes ----
  // Reloads the job, applies the change, checks the move against the table and writes it under
  // the version; a write that lost a race starts again, three tries in all ("job {}: too many
  // concurrent updates"). Sends job_updated with the written record.
  Result<TransferJob> change_job(std::string_view id, const std::function<void(TransferJob&)>& change);
  // The same, setting the job's source stamp (job.hpp) in the same write.
  Result<TransferJob> change_job(std::string_view id, const std::function<void(TransferJob&)>& change,
                                 const std::optional<std::optional<std::string>>& stamp);
  // More statements for the transaction of a job's write, given the record as written.
  using JobWriteHook = std::function<Result<void>(store::Connection&, const TransferJob&)>;
  // The worker's form of change_job: the change is applied to the record the worker holds and
  // written under its version, without reading the row first. When another writer has moved the
  // version on, the row is read again and the change applied to it, as change_job does. `also`
  // runs in the write's transaction. Writes of several threads that meet share one commit. On
  // success `job` is the record as written.
  Result<TransferJob> change_held(TransferJob& job, const std::function<void(TransferJob&)>& change,
                                  const std::optional<std::optional<std::string>>& stamp = std::nullopt,
                                  const JobWriteHook& also = nullptr);
  // Worker steps on the worker's record, through change_held.
  Result<TransferJob> set_destination_path(TransferJob& job, std::string path);
  Result<TransferJob> mark_verifying(TransferJob& job);
  Result<TransferJob> record_digest(TransferJob& job, std::optional<std::string> digest);

  // The id, then the ids of its direct children (created_at, rowid order).
  Result<std::vector<std::string>> collect_job_tree(std::string_view id);
  Result<void> pause(std::string_view id);
  Result<void> resume(std::string_view id);
  // Sets the stop reason of a running job and cancels its token; false when it is not running.
  bool stop_running(std::string_view id, StopReason reason);
  // Removes the id from the set of jobs that replaced an existing file; true when it was there.
  bool take_overwritten(std::string_view id);
  // Puts the id in that set (a transfer is about to replace an existing file).
  void mark_overwritten(const std::string& id);

  // ---- control ----
  Result<std::vector<TransferJob>> enqueue(const std::vector<NewTransfer>& requests);
  Result<void> cancel(std::string_view id);
  // Stops the job and its direct children where they run, waits until their workers have let
  // go of them, then deletes their rows and sends job_removed (also when no row matched).
  Result<void> remove(std::string_view id);
  // Deletes the finished jobs whose parent is finished too; sends queue_changed.
  Result<std::uint64_t> clear_finished();

  // True when no worker runs and no job waits to run (queued, preparing, active, verifying or
  // retry_wait); paused and conflicting jobs wait for the user and do not count.
  Result<bool> is_idle();
  // Workers that have not ended yet.
  std::size_t running_count() const;
  // Waits at most `limit` until no task of the engine runs any more (scheduler, workers,
  // tickers, connects); true when none does. For after shutdown.
  bool wait_workers_ended(std::chrono::milliseconds limit);

  // ---- connection pool ----
  struct Taken {
    std::shared_ptr<fs::FileSystem> fs;
    std::string key;
  };
  // A fresh pooled connection with the profile's current key, else a new one from the
  // connector (the token is handed to the connector; the pool itself never waits).
  Result<Taken> take_pooled_connection(std::string_view profile_id, const runtime::CancelToken& cancel = {});
  // The pooled part of that: a fresh idle connection with the current key, or none (stale or
  // mismatched ones found on the way are closed). Never connects.
  std::optional<Taken> take_idle_connection(std::string_view profile_id);
  // Pools the connection when `reuse` is set, the key is not empty and the engine is not shut
  // down (at most 32 per profile); closes it otherwise.
  void return_pooled_connection(std::string key, std::string_view profile_id, std::shared_ptr<fs::FileSystem> conn,
                                bool reuse);
  // Idle connections of a profile, for tests.
  std::size_t pooled_count(std::string_view profile_id) const;

  // ---- the parts of a worker (public for their tests) ----
  // A worker runs on the job's record as the scheduler read it and keeps it current as it writes.
  void run_job(TransferJob job, runtime::CancelToken token, std::shared_ptr<StopSlot> stop);
  Result<TransferOutcome> execute_transfer(TransferJob& job, const std::shared_ptr<fs::FileSystem>& site,
                                           const runtime::CancelToken& token,
                                           const std::shared_ptr<fs::FileSystem>& dest);
  Result<TransferOutcome> expand_folder(const TransferJob& job, const std::shared_ptr<fs::FileSystem>& site,
                                        const std::shared_ptr<fs::FileSystem>& dest,
                                        const runtime::CancelToken& token);
  // The history row of a finished file job, as the worker writes it with the job's last write:
  // the site names are looked up now ("deleted site" for a profile that is gone).
  void record_history(const TransferJob& job, std::chrono::steady_clock::time_point started);
  // Starts the ticker of a transfer whose counter starts at `from` bytes: every tick broadcasts
  // progress with a smoothed speed, every fourth saves the count. Cancel the token to stop it.
  runtime::CancelToken start_progress_ticker(std::string id, ByteCounter counter, std::optional<std::uint64_t> total);
  // One scheduler round, without the wait (for tests).
  void run_scheduler_round();

  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<fs::FileSystem>& local() const { return local_; }
  const std::shared_ptr<throttle::Throttle>& upload_throttle() const { return upload_throttle_; }
  const std::shared_ptr<throttle::Throttle>& download_throttle() const { return download_throttle_; }

 private:
  struct Running {
    std::vector<std::string> sites;
    runtime::CancelToken token;
    std::shared_ptr<StopSlot> stop;
  };
  struct Pooled {
    std::string key;
    std::chrono::steady_clock::time_point returned_at;
    std::shared_ptr<fs::FileSystem> fs;
  };

  Engine(std::shared_ptr<ProfileConnector> connector, std::shared_ptr<store::Store> store,
         std::shared_ptr<fs::FileSystem> local);

  // A job admitted to run next on the thread of the worker whose admission round it was, instead
  // of on a task of its own: the first job admitted in that round whose sites are `sites`.
  struct Claim {
    std::string ended;  // the worker's job whose attempt has ended: it leaves the running map in the round
    std::vector<std::string> sites;
    std::optional<TransferJob> job;
    runtime::CancelToken token;
    std::shared_ptr<StopSlot> stop;
  };

  void run_scheduler();
  void scheduler_round();
  void requeue_due_retries();
  void apply_limits(const Settings& settings);
  // Due retries, the limits and admission, under admit_mu_; a worker's round may claim a job.
  Result<void> round(Claim* claim);
  // Admission within the limits; the caller holds admit_mu_.
  Result<void> admit(const Settings& settings, Claim* claim = nullptr);
  // The round a worker runs itself when its attempt has ended, with its claim; its job leaves
  // the running map there. False when it could not run (the scheduler must be woken for it).
  bool admit_from_worker(Claim& claim);
  // The settings as last saved, read again from the store only when they were saved since.
  Result<Settings> current_settings();
  // One admitted job, start to end; answers the job it claimed to run next, if any.
  std::optional<Claim> run_admitted(TransferJob job, runtime::CancelToken token, std::shared_ptr<StopSlot> stop);
  void close_idle_connections();
  // Takes every pooled connection out and closes them on a task of the engine (shutdown).
  void empty_pool();
  // The attempt with the connection keys of the job's sites, which the worker reads once (empty
  // when a profile cannot be loaded).
  Result<TransferOutcome> attempt(TransferJob& job, const runtime::CancelToken& token, const std::string& site_key,
                                  const std::optional<std::string>& dest_key);
  // take_idle_connection with the key already known.
  std::optional<Taken> take_idle_connection(std::string_view profile_id, std::string key);
  Result<Taken> wait_for_connection(std::string_view profile_id, const std::string& key,
                                    const runtime::CancelToken& token);
  Result<TransferJob> record_outcome(TransferJob& job, const Result<TransferOutcome>& result, StopReason reason,
                                     std::chrono::steady_clock::time_point started);
  // The history row of a finished file job and the prune, on the connection the caller holds.
  // The site names are read there too, as the row is written (history.cpp).
  static Result<void> insert_history(store::Connection& c, const TransferJob& job,
                                     std::chrono::steady_clock::time_point started);
  void remove_part_file(const std::string& id);
  void leave_running(const std::string& id);
  void worker_ended(const std::string& id);
  static std::string destination_key(const TransferJob& job);

  std::shared_ptr<ProfileConnector> connector_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<fs::FileSystem> local_;
  runtime::Broadcast<EngineEvent> events_;
  runtime::CancelToken shutdown_;
  std::shared_ptr<throttle::Throttle> upload_throttle_;
  std::shared_ptr<throttle::Throttle> download_throttle_;
  runtime::Notify wake_;
  std::atomic<bool> started_{false};
  // The job writes of the workers and commands, committed together when they meet.
  store::GroupCommit writes_;

  mutable std::mutex pool_mu_;
  std::map<std::string, std::vector<Pooled>, std::less<>> pool_;

  mutable std::mutex running_mu_;
  std::condition_variable running_cv_;  // notified whenever a worker ends
  std::map<std::string, Running, std::less<>> running_;
  // Jobs whose worker has not ended yet (it stays after leaving the running map, while it
  // records the outcome and cleans up its partial file), with the destination each writes.
  std::multimap<std::string, std::string, std::less<>> workers_;

  // How long the earlier attempts of a job ran in this process (paused, retried or requeued
  // midway), so that its history row's time covers every attempt that moved its bytes.
  std::chrono::steady_clock::duration earlier_attempts(const std::string& id);
  void keep_attempt_time(const std::string& id, std::optional<std::chrono::steady_clock::duration> total);
  std::mutex attempts_mu_;
  std::map<std::string, std::chrono::steady_clock::duration, std::less<>> attempt_time_;

  // Tasks of the engine that have been spawned and not ended yet.
  void task_started();
  void task_ended();
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_ = 0;
  // Spawns a counted task; false when it could not start.
  bool spawn_task(std::string name, std::function<void()> fn);

  // The progress ticker: one thread for every running transfer.
  struct Ticking {
    std::string id;
    ByteCounter counter;
    std::optional<std::uint64_t> total;
    runtime::CancelToken stop;
    std::chrono::steady_clock::time_point next;  // the next tick
    std::uint64_t last = 0;                       // the count at the tick before
    std::chrono::steady_clock::time_point last_at;
    double speed = 0.0;
    std::uint32_t ticks = 0;
  };
  void run_ticker();
  std::mutex ticker_mu_;
  std::deque<std::shared_ptr<Ticking>> ticking_;  // in the order of their next tick
  bool ticker_started_ = false;
  runtime::Notify ticker_wake_;

  std::mutex overwritten_mu_;
  std::set<std::string, std::less<>> overwritten_;

  std::mutex admit_mu_;
  // Set when an admission passed over a job because its destination was taken: the worker that
  // frees a destination then wakes the scheduler.
  std::atomic<bool> destination_wait_{false};
  std::mutex settings_mu_;
  std::optional<std::pair<std::uint64_t, Settings>> settings_;  // with the store's settings generation
};

}  // namespace jyr_core::engine
