/*
 * Serves the scheduled jobs view: three commands read or change the stored jobs directly, and the
 * fourth looks a job up and hands it to the schedule runner without waiting for the outcome.
 */
#include "desktop/sync/schedule_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/records/schedule_json.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/schedules.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/sync/schedules.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::ScheduledJob;

Result<Json> schedules_list(AppState& state) {
  auto jobs = jyr_core::store::list_schedules(*state.store);
  if (!jobs) return fail(jobs.error());
  Json out = Json::array();
  for (const auto& job : *jobs) out.push_back(jyr_core::to_json_value(job));
  return out;
}

Result<ScheduledJob> schedule_save(AppState& state, ScheduledJob job) {
  if (!job.left.profile_id && !job.right.profile_id)
    return fail(CoreError::invalid("pick a site on at least one side"));
  // An empty id marks a new job. A job that comes with an id keeps its created_at as sent, and
  // is_due counts from that value until a first run has set last_run.
  if (job.id.empty()) {
    job.id = jyr_core::ids::new_uuid_v4();
    job.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                         jyr_core::runtime::clock()->wall_now().time_since_epoch())
                         .count();
  }
  if (auto saved = jyr_core::store::save_schedule(*state.store, job); !saved) return fail(saved.error());
  return job;
}

Result<void> schedule_delete(AppState& state, std::string id) {
  return jyr_core::store::delete_schedule(*state.store, id);
}

Result<void> schedule_run_now(AppState& state, std::string id) {
  auto jobs = jyr_core::store::list_schedules(*state.store);
  if (!jobs) return fail(jobs.error());
  for (auto& job : *jobs) {
    if (job.id != id) continue;
    // The stored copy runs, not what the view may still be editing. The due check is off by
    // default here, and the return right after keeps the loop away from the moved-from job.
    schedules::spawn_run(std::move(job), *state.app);
    return {};
  }
  return fail(CoreError::not_found("scheduled job"));
}

void register_schedule_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("schedules_list", &schedules_list);
  r.add("schedule_save", &schedule_save);
  r.add("schedule_delete", &schedule_delete);
  r.add("schedule_run_now", &schedule_run_now);
}

}  // namespace jyr_transfer_lib::commands
