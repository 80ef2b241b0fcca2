/*
 * Drains the engine's broadcast in a loop, passing each event to the host as JSON. A job update is
 * first turned into organisation activity, when an organisation state was given and the engine
 * still exists, and only then emitted. Activity is written for integrity failures and completed
 * jobs on sites whose id starts with "org:". The loop holds the engine weakly and ends when the
 * channel closes or, after shutdown, when the queue is empty.
 */
#include "desktop/shell/engine_events.hpp"

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/access.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib {

namespace engine = jyr_core::engine;
using jyr_core::TransferDirection;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib";

bool is_org_site(std::string_view id) { return id.size() >= 4 && id.substr(0, 4) == "org:"; }

std::string_view activity_direction(TransferDirection d) {
  switch (d) {
    case TransferDirection::Upload: return "upload";
    case TransferDirection::Download: return "download";
    case TransferDirection::Copy: return "copy between sites";
  }
  return "download";
}

}  // namespace

bool emit_engine_event(AppHandle& app, const engine::EngineEvent& event) {
  return app.host().emit("engine", engine::event_to_json(event));
}

void record_job_activity(engine::Engine& eng, org::OrgState& org, const engine::TransferJob& job) {
  if (job.state == engine::JobState::Failed && job.error_code == "TRANSFER_INTEGRITY") {
    (void)eng.take_overwritten(job.id);
    // A corrupt copy is charged to the site that received it, falling back to the source profile
    // when no destination is set. For copies, `local_path` holds the path on the destination site.
    const bool copy = job.direction == TransferDirection::Copy;
    const std::string& site = copy ? job.dest_profile_id.value_or(job.profile_id) : job.profile_id;
    const std::string& path = copy ? job.local_path : job.remote_path;
    if (is_org_site(site)) {
      org::record_activity(org, site, "corrupt", path,
                           fmt::format("{} failed its integrity check: {}", activity_direction(job.direction),
                                       job.error.value_or("")),
                           job.bytes_total, std::nullopt);
    }
    return;
  }
  // Failures with another error code also end here, unrecorded.
  if (job.state != engine::JobState::Completed) return;
  // Asked before the SKIPPED test, so a skipped job goes through this call as well.
  const bool replaced = eng.take_overwritten(job.id);
  if (job.error_code == "SKIPPED") return;
  // Folder jobs are recorded without a size.
  const std::optional<std::uint64_t> size = job.is_dir ? std::nullopt : job.bytes_total;
  switch (job.direction) {
    case TransferDirection::Upload:
      if (is_org_site(job.profile_id)) {
        // The folder test comes first, so a folder job is "upload_folder" even when `replaced` is
        // true.
        std::string action = job.is_dir ? "upload_folder" : replaced ? "overwrite" : "upload";
        org::record_activity(org, job.profile_id, action, job.remote_path, std::nullopt, size, job.digest);
      }
      break;
    case TransferDirection::Download:
      if (!job.is_dir && is_org_site(job.profile_id))
        org::record_activity(org, job.profile_id, "download", job.remote_path, std::nullopt, job.bytes_total,
                             std::nullopt);
      break;
    // One copy can leave two records: from "org:a" to "org:b", a file is logged as "copy" at org:b
    // and as "download" at org:a. A folder gets only the destination's "copy_folder".
    case TransferDirection::Copy:
      if (job.dest_profile_id && is_org_site(*job.dest_profile_id)) {
        org::record_activity(org, *job.dest_profile_id, job.is_dir ? "copy_folder" : "copy", job.local_path,
                             std::string(replaced ? "from another site, replacing the file that was here"
                                                  : "from another site"),
                             size, job.digest);
      }
      if (!job.is_dir && is_org_site(job.profile_id))
        org::record_activity(org, job.profile_id, "download", job.remote_path, std::string("copied to another site"),
                             job.bytes_total, std::nullopt);
      break;
  }
}

void forward_engine_events(AppHandle& app, jyr_core::runtime::BroadcastReceiver<engine::EngineEvent> events,
                           std::weak_ptr<engine::Engine> weak, std::shared_ptr<org::OrgState> org) {
  jyr_core::runtime::CancelToken stop;
  // If the engine is already gone, `stop` remains a fresh token that no engine cancels, and the
  // loop ends when the channel closes.
  if (auto eng = weak.lock()) stop = eng->shutdown_token();
  bool stopping = false;
  for (;;) {
    // recv blocks until a message or the cancelled token, which shows up as Empty. From then on
    // try_recv empties the queue without waiting, and the second Empty ends the task.
    auto got = stopping ? events.try_recv() : events.recv(stop);
    if (std::holds_alternative<jyr_core::runtime::Closed>(got)) return;
    if (std::holds_alternative<jyr_core::runtime::Empty>(got)) {
      if (stopping) return;
      stopping = true;  // shut down: send what is queued, then end
      continue;
    }
    // The missed events cannot be replayed, so the page gets a general queue change instead.
    if (auto* lag = std::get_if<jyr_core::runtime::Lagged>(&got)) {
      JYR_DEBUG(kTarget, "ui event stream lagged by {}", lag->missed);
      (void)emit_engine_event(app, engine::event::QueueChanged{});
      continue;
    }
    auto* ev = std::get_if<engine::EngineEvent>(&got);
    if (!ev) continue;
    if (auto* u = std::get_if<engine::event::JobUpdated>(ev); u && org) {
      // Locked for one event at a time, so this task does not keep the engine alive while it
      // waits.
      if (auto eng = weak.lock()) record_job_activity(*eng, *org, u->job);
    }
    (void)emit_engine_event(app, *ev);
  }
}

}  // namespace jyr_transfer_lib
