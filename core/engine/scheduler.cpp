// The scheduler: one task that makes due retries queued again, sets the bandwidth limits of the
// hour, admits queued jobs within the concurrency limits and closes idle pooled connections.

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>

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
// Queued jobs are read a page at a time per site.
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
    scheduler_round();
    if (shutdown_.is_cancelled()) break;
    (void)wake_.wait_for(runtime::timings().engine_tick, shutdown_);
  }
}

void Engine::run_scheduler_round() { scheduler_round(); }

void Engine::scheduler_round() {
  if (shutdown_.is_cancelled()) return;
  if (auto r = round(nullptr); !r) JYR_ERROR(kTarget, "scheduler: {}", r.error().display());
  close_idle_connections();
}

bool Engine::admit_from_worker(Claim& claim) {
  if (shutdown_.is_cancelled()) {
    leave_running(claim.ended);
    return true;
  }
  if (auto r = round(&claim); !r) {
    JYR_ERROR(kTarget, "scheduler: {}", r.error().display());
    return false;
  }
  return true;
}

Result<void> Engine::round(Claim* claim) {
  // One round at a time, whoever runs it: a round admits from pages it read itself, and a job
  // that another round admitted meanwhile could have run to its end and left the running map;
  // two rounds would also both requeue the same due retry.
  std::lock_guard serial(admit_mu_);
  // The ended job's slot is freed here, where no other round can fill it first: the worker that
  // ends a job runs the job that takes its place itself.
  if (claim) leave_running(claim->ended);
  // Every round: a retry that came due while other jobs keep ending goes back to the queue now,
  // and its priority places it in this round's admission.
  requeue_due_retries();
  auto settings = current_settings();
  if (!settings) return fail(settings.error());
  apply_limits(*settings);
  return admit(*settings, claim);
}

Result<Settings> Engine::current_settings() {
  // The count is read before the settings: a save that lands between the two is read again next
  // time.
  const std::uint64_t generation = store_->settings_generation();
  {
    std::lock_guard lk(settings_mu_);
    if (settings_ && settings_->first == generation) return settings_->second;
  }
  auto loaded = store::load_settings(*store_);
  if (!loaded) return loaded;
  std::lock_guard lk(settings_mu_);
  settings_.emplace(generation, *loaded);
  return loaded;
}

void Engine::requeue_due_retries() {
  auto jobs = list_due_retries(*store_, now_secs());
  if (!jobs) {
    JYR_ERROR(kTarget, "scheduler: {}", jobs.error().display());
    return;
  }
  for (auto& job : *jobs) {
    // A job that changed meanwhile (or lost three races) is left for the next round.
    (void)change_held(job, [](TransferJob& j) { j.state = JobState::Queued; });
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

Result<void> Engine::admit(const Settings& settings, Claim* claim) {
  // The queued jobs are read per site, and only for sites with a free slot: a long queue for a
  // site that is busy costs nothing per round. The heads of the sites' pages are merged into the
  // one order of the whole queue (priority DESC, created_at, rowid), so admission is the same as
  // walking that order and skipping the jobs of busy sites.
  struct Cursor {
    std::string site;
    std::vector<QueuedJob> page;
    std::size_t pos = 0;
    std::optional<QueuedJob> read_up_to;  // the last job read, where the next page starts
    bool last = false;  // the page read was the site's final one
  };
  auto ahead = [](const QueuedJob& a, const QueuedJob& b) {
    if (a.job.priority != b.job.priority) return a.job.priority > b.job.priority;
    if (a.job.created_at != b.job.created_at) return a.job.created_at < b.job.created_at;
    return a.rowid < b.rowid;
  };
  auto site_counts = [&] {
    std::map<std::string, std::uint64_t, std::less<>> per_site;
    for (const auto& [id, entry] : running_)
      for (const auto& s : entry.sites) ++per_site[s];
    return per_site;
  };

  // The running counts are taken first, without the store; the sites with queued jobs and the
  // first page of each site that has a free slot are then read under one hold of the store. The
  // counts only size the pages: admission below checks them again.
  std::map<std::string, std::uint64_t, std::less<>> counted;
  std::size_t free_overall = 0;
  {
    std::lock_guard lk(running_mu_);
    if (running_.size() >= settings.max_concurrent) return {};
    counted = site_counts();
    free_overall = settings.max_concurrent - running_.size();
  }
  std::vector<Cursor> cursors;
  auto read = store_->with_conn([&](store::Connection& conn) -> Result<void> {
    auto sites = queued_sites(conn);
    if (!sites) return fail(sites.error());
    for (auto& s : *sites) {
      auto it = counted.find(s);
      const std::uint64_t busy = it == counted.end() ? 0 : it->second;
      if (busy >= settings.max_per_server) continue;
      // A first page of as many jobs as the site can start now, plus its running ones: a worker
      // that has just started may not have moved its job on from queued yet. A full queue is read
      // on only when jobs have to be passed over.
      const std::size_t free = std::min<std::size_t>(free_overall, settings.max_per_server - busy);
      const std::size_t limit = std::clamp<std::size_t>(free + busy, 1, kAdmitPage);
      Cursor c{std::move(s)};
      auto page = list_queued_for_site(conn, c.site, limit, nullptr);
      if (!page) return fail(page.error());
      c.last = page->size() < limit;
      if (!page->empty()) c.read_up_to = page->back();
      c.page = std::move(*page);
      cursors.push_back(std::move(c));
    }
    return {};
  });
  if (!read) return fail(read.error());
  for (;;) {
    // Read the next page of every site whose page is used up; the store is never read while the
    // running map is locked.
    for (auto& c : cursors) {
      if (c.pos < c.page.size() || c.last) continue;
      auto page = list_queued_for_site(*store_, c.site, kAdmitPage, c.read_up_to ? &*c.read_up_to : nullptr);
      if (!page) return fail(page.error());
      c.last = page->size() < kAdmitPage;
      if (!page->empty()) c.read_up_to = page->back();
      c.page = std::move(*page);
      c.pos = 0;
    }
    std::erase_if(cursors, [](const Cursor& c) { return c.pos == c.page.size() && c.last; });
    if (cursors.empty()) return {};

    std::lock_guard lk(running_mu_);
    auto per_site = site_counts();
    std::set<std::string, std::less<>> destinations;
    // A destination stays taken until its worker has ended, clean-up of its partial included.
    for (const auto& [id, destination] : workers_) destinations.insert(destination);
    for (;;) {
      if (running_.size() >= settings.max_concurrent || shutdown_.is_cancelled()) return {};
      // A site that is full admits nothing more in this round.
      std::erase_if(cursors, [&](const Cursor& c) {
        auto it = per_site.find(c.site);
        return (it != per_site.end() && it->second >= settings.max_per_server) ||
               (c.pos == c.page.size() && c.last);
      });
      if (cursors.empty()) return {};
      // A site whose page is used up may hold the next job in order: read on before choosing.
      if (std::any_of(cursors.begin(), cursors.end(), [](const Cursor& c) { return c.pos == c.page.size(); }))
        break;
      Cursor* best = &cursors.front();
      for (auto& c : cursors)
        if (ahead(c.page[c.pos], best->page[best->pos])) best = &c;
      const TransferJob& job = best->page[best->pos++].job;
      if (running_.count(job.id)) continue;
      std::vector<std::string> sites_of_job{job.profile_id};
      if (job.dest_profile_id) sites_of_job.push_back(*job.dest_profile_id);
      bool busy = false;
      for (const auto& s : sites_of_job)
        if (per_site[s] >= settings.max_per_server) busy = true;
      if (busy) continue;
      // Two jobs writing the same destination would share one partial file: the later one waits.
      std::string destination = destination_key(job);
      if (destinations.count(destination)) {
        destination_wait_ = true;
        continue;
      }
      for (const auto& s : sites_of_job) ++per_site[s];
      destinations.insert(destination);
      const bool claimed = claim && !claim->job && sites_of_job == claim->sites;
      Running entry{std::move(sites_of_job), shutdown_.child(), std::make_shared<StopSlot>()};
      auto token = entry.token;
      auto stop = entry.stop;
      running_.emplace(job.id, std::move(entry));
      auto worker = workers_.emplace(job.id, std::move(destination));
      if (claimed) {
        // Runs on the asking worker's thread once it has recorded its own job.
        claim->job = job;
        claim->token = std::move(token);
        claim->stop = std::move(stop);
        continue;
      }
      const bool spawned = spawn_task(fmt::format("engine-job-{}", job.id),
                                      [self = shared_from_this(), job, token, stop] {
                                        self->run_job(job, token, stop);
                                      });
      if (!spawned) {
        // No thread for the worker: the job stays queued for a later round.
        running_.erase(job.id);
        workers_.erase(worker);
        running_cv_.notify_all();
        return {};
      }
    }
  }
}

}  // namespace jyr_core::engine
