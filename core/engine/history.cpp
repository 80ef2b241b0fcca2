// The history rows: one per finished file job, written in the same transaction as the job's
// last write; every 500th insert prunes the rows more than 20,000 ids older.

#include <chrono>

#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/store.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";

}  // namespace

// Runs on the caller's connection, so the row belongs to whatever transaction the caller has open
// there, and an error is handed back for the caller to act on.
Result<void> Engine::insert_history(store::Connection& c, const TransferJob& job,
                                    std::chrono::steady_clock::time_point started, const HistorySites& sites) {
  std::string result = job.state == JobState::Completed
                           ? (job.error_code == "SKIPPED" ? "skipped" : "completed")
                           : job.state == JobState::Failed ? "failed"
                                                           : "cancelled";
  // A completed job counts its full size when that is known; the other results count the bytes
  // done so far.
  const std::uint64_t bytes =
      job.state == JobState::Completed && job.bytes_total ? *job.bytes_total : job.bytes_done;
  const auto now = runtime::clock()->now();
  // A start later than now gives 0 seconds instead of a negative duration.
  const double seconds = now < started ? 0.0 : std::chrono::duration<double>(now - started).count();
  std::optional<std::string> error;
  // Skipped, failed and cancelled rows keep the job's error text, a completed one does not.
  if (result != "completed" && job.error && !job.error->empty()) error = job.error;
  auto st = c.prepare_cached(
      "INSERT INTO history(finished_at, direction, site, dest_site, source, destination, bytes, seconds, result, "
      "error, digest) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
  if (!st) return fail(st.error());
  auto b = st->bind_all(now_secs(), std::string(transfer_direction_text(job.direction)), sites.site, sites.dest,
                        source_path(job), dest_path(job), bytes, seconds, result, error,
                        job.digest);
  if (!b) return fail(b.error());
  if (auto ran = st->run(); !ran) return fail(ran.error());
  const std::int64_t row = c.last_insert_rowid();
  // Row 20500 deletes ids up to 500; row 500 computes -19500 and deletes nothing.
  if (row % 500 == 0) {
    if (auto del = c.execute("DELETE FROM history WHERE id <= ?1", row - 20000); !del) return fail(del.error());
  }
  return {};
}

// Writes the history row on its own, outside a job write. A failure is only logged, so the
// transfer's result does not depend on it.
void Engine::record_history(const TransferJob& job, std::chrono::steady_clock::time_point started) {
  HistorySites sites{site_name(*store_, job.profile_id), std::nullopt};
  if (job.dest_profile_id) sites.dest = site_name(*store_, *job.dest_profile_id);
  auto r = store_->with_conn([&](store::Connection& c) { return insert_history(c, job, started, sites); });
  if (!r) JYR_WARN(kTarget, "history: could not record {}: {}", job_file_name(job), r.error().display());
}

}  // namespace jyr_core::engine
