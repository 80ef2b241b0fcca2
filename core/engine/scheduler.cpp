// The scheduler: one task that makes due retries queued again, sets the bandwidth limits of the
// hour, admits queued jobs within the concurrency limits and closes idle pooled connections.

#include <ctime>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";
// Queued jobs are read a page at a time, so that a long queue costs one page per round while
// the running slots are full.
constexpr std::size_t kAdmitPage = 32;

int local_hour() {
  std::time_t t = std::chrono::system_clock::to_time_t(runtime::clock()->wall_now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_hour;
}

}  // namespace

void Engine::run_scheduler() {
  while (!shutdown_.is_cancelled()) {
    run_scheduler_round();
    if (shutdown_.is_cancelled()) break;
    (void)wake_.wait_for(runtime::timings().engine_tick, shutdown_);
  }
}

void Engine::run_scheduler_round() {
  if (shutdown_.is_cancelled()) return;
  auto round = [&]() -> Result<void> {
    requeue_due_retries();
    auto settings = store::load_settings(*store_);
    if (!settings) return fail(settings.error());
    apply_limits(*settings);
    return admit(*settings);
  };
  if (auto r = round(); !r) JYR_ERROR(kTarget, "scheduler: {}", r.error().display());
  close_idle_connections();
}

void Engine::requeue_due_retries() {
  static constexpr JobState kRetry[] = {JobState::RetryWait};
  auto jobs = list_jobs_in_states(*store_, kRetry);
  if (!jobs) {
    JYR_ERROR(kTarget, "scheduler: {}", jobs.error().display());
    return;
  }
  const std::int64_t now = now_secs();
  for (const auto& job : *jobs) {
    if (job.next_attempt_at && now < *job.next_attempt_at) continue;
    // A job that changed meanwhile (or lost three races) is left for the next round.
    (void)change_job(job.id, [](TransferJob& j) { j.state = JobState::Queued; });
  }
}

void Engine::apply_limits(const Settings& settings) {
  if (limits_apply(settings, local_hour())) {
    upload_throttle_->set_rate(throttle::rate_from_kib(settings.upload_limit_kbps));
    download_throttle_->set_rate(throttle::rate_from_kib(settings.download_limit_kbps));
  } else {
    upload_throttle_->set_rate(0);
    download_throttle_->set_rate(0);
  }
}

Result<void> Engine::admit(const Settings& settings) {
  static constexpr JobState kQueued[] = {JobState::Queued};
  for (std::size_t offset = 0;; offset += kAdmitPage) {
    auto page = list_jobs_in_states_page(*store_, kQueued, kAdmitPage, offset);
    if (!page) return fail(page.error());
    if (page->empty()) return {};
    std::lock_guard lk(running_mu_);
    std::map<std::string, std::uint64_t, std::less<>> per_site;
    std::set<std::string, std::less<>> destinations;
    for (const auto& [id, entry] : running_)
      for (const auto& s : entry.sites) ++per_site[s];
    // A destination stays taken until its worker has ended, clean-up of its partial included.
    for (const auto& [id, destination] : workers_) destinations.insert(destination);
    for (const auto& job : *page) {
      if (running_.size() >= settings.max_concurrent) return {};
      if (running_.count(job.id)) continue;
      std::vector<std::string> sites{job.profile_id};
      if (job.dest_profile_id) sites.push_back(*job.dest_profile_id);
      bool busy = false;
      for (const auto& s : sites)
        if (per_site[s] >= settings.max_per_server) busy = true;
      if (busy) continue;
      // Two jobs writing the same destination would share one partial file: the later one waits.
      std::string destination = destination_key(job);
      if (destinations.count(destination)) continue;
      for (const auto& s : sites) ++per_site[s];
      destinations.insert(destination);
      Running entry{std::move(sites), shutdown_.child(), std::make_shared<StopSlot>()};
      auto token = entry.token;
      auto stop = entry.stop;
      running_.emplace(job.id, std::move(entry));
      auto worker = workers_.emplace(job.id, std::move(destination));
      auto handle = runtime::spawn(fmt::format("engine-job-{}", job.id),
                                   [self = shared_from_this(), id = job.id, token, stop] {
                                     self->run_job(id, token, stop);
                                   });
      if (!handle) {
        // No thread for the worker: the job stays queued for a later round.
        running_.erase(job.id);
        workers_.erase(worker);
        running_cv_.notify_all();
        return {};
      }
    }
    if (page->size() < kAdmitPage) return {};
  }
}

void Engine::close_idle_connections() {
  const auto fresh = runtime::timings().pool_idle;
  const auto now = runtime::clock()->now();
  std::vector<std::shared_ptr<fs::FileSystem>> idle;
  {
    std::lock_guard lk(pool_mu_);
    for (auto it = pool_.begin(); it != pool_.end();) {
      auto& list = it->second;
      std::vector<Pooled> keep;
      for (auto& p : list) {
        if (now < p.returned_at || now - p.returned_at < fresh) {
          keep.push_back(std::move(p));
        } else {
          idle.push_back(std::move(p.fs));
        }
      }
      list = std::move(keep);
      it = list.empty() ? pool_.erase(it) : std::next(it);
    }
  }
  for (const auto& c : idle)
    if (c) (void)c->close();
}

}  // namespace jyr_core::engine
