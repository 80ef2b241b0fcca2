/*
 * Counts file jobs as they end and turns a finished batch into at most one desktop notification.
 * run feeds each engine event to a Batch, which asks the store whether work is left only after a
 * file job has ended. Once nothing is left, the counters are reset and a text is chosen from them.
 * The Batch is local to the task, so its counters need no lock.
 */
#include "desktop/shell/notices.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/settings.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::notices {

namespace engine = jyr_core::engine;

// 1536 gives "1.5 KB". GB is the largest unit, so 1024 GiB reads "1024.0 GB".
std::string format_size(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = 1048576.0, kGiB = 1073741824.0;
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  const double b = static_cast<double>(bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / kKiB);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / kMiB);
  return fmt::format("{:.1f} GB", b / kGiB);
}

bool Batch::take(const engine::EngineEvent& ev) {
  const auto* updated = std::get_if<engine::event::JobUpdated>(&ev);
  if (!updated && !std::holds_alternative<engine::event::JobsAdded>(ev)) return false;
  // The first added or updated job starts the clock; later events of the same batch leave it
  // alone.
  if (!start_) start_ = jyr_core::runtime::clock()->now();
  if (!updated) return false;
  const auto& job = updated->job;
  using S = engine::JobState;
  // Folder jobs are never counted and never end a batch. A cancelled file job raises neither
  // counter but still returns true, so it can be the event that closes the batch.
  if (job.is_dir || (job.state != S::Completed && job.state != S::Failed && job.state != S::Cancelled)) return false;
  if (job.state == S::Completed) {
    ++completed_;
    bytes_ += job.bytes_total.value_or(0);
  } else if (job.state == S::Failed) {
    ++failed_;
  }
  last_name_ = engine::job_file_name(job);
  return true;
}

std::optional<Batch::Notice> Batch::finish(bool notify) {
  // Failures are reported however short the batch was; success alone needs at least 10 seconds
  // from its first event.
  const bool long_batch = start_ && jyr_core::runtime::clock()->now() - *start_ >= std::chrono::seconds(10);
  // Copied out because the reset below clears them. The reset comes before the `notify` test, so a
  // batch finished with notices off does not leak its counts into the next one.
  const std::uint64_t completed = completed_, failed = failed_, bytes = bytes_;
  const std::string name = last_name_;
  *this = Batch{};
  if (!notify) return std::nullopt;
  // The sum rules out a batch in which every file job was cancelled.
  if (!((failed > 0 || long_batch) && completed + failed > 0)) return std::nullopt;
  Notice n;
  n.title = failed > 0 ? "Some transfers failed" : "Transfers finished";
  // Three completed and one failed give "3 done, 1 failed"; the total size appears only when
  // nothing failed.
  if (failed == 0 && completed == 1) {
    n.body = fmt::format("{} ({})", name, format_size(bytes));
  } else if (failed == 0) {
    n.body = fmt::format("{} files, {}", completed, format_size(bytes));
  } else if (completed > 0) {
    n.body = fmt::format("{} done, {} failed. Open JYR Transfer to retry.", completed, failed);
  } else {
    n.body = fmt::format("{} file{} failed. Open JYR Transfer to retry.", failed, failed == 1 ? "" : "s");
  }
  return n;
}

void run(AppHandle& app, jyr_core::runtime::BroadcastReceiver<engine::EngineEvent> events,
         jyr_core::runtime::CancelToken stop) {
  Batch batch;
  for (;;) {
    auto got = events.recv(stop);
    if (std::holds_alternative<jyr_core::runtime::Closed>(got)) return;
    if (std::holds_alternative<jyr_core::runtime::Empty>(got) && stop.is_cancelled()) return;
    auto* ev = std::get_if<engine::EngineEvent>(&got);
    if (!ev) continue;  // a gap in the broadcast is ignored
    auto state = app.state();
    auto notice = batch.on_event(
        *ev,
        [&] {
          // Without a state the queue counts as busy, so the second callback, which dereferences
          // `state`, is not reached.
          if (!state) return true;
          static constexpr std::array<engine::JobState, 5> kBusy = {
              engine::JobState::Queued, engine::JobState::Preparing, engine::JobState::Active,
              engine::JobState::Verifying, engine::JobState::RetryWait};
          auto any = engine::any_job_in_states(*state->store, kBusy);
          // A failed query also counts as busy: the batch stays open and keeps its counts until a
          // later file job ends.
          return !any || *any;
        },
        [&] {
          auto settings = jyr_core::store::load_settings(*state->store);
          // Settings that cannot be loaded mean no notice, though the batch is still reset.
          return settings && settings->notify;
        });
    if (notice) app.host().notify(notice->title, notice->body);
  }
}

}  // namespace jyr_transfer_lib::notices
