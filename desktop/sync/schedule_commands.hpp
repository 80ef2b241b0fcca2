#pragma once

// The scheduled job commands of the scheduled jobs view.

#include <string>

#include "core/error.hpp"
#include "core/records/schedule.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// `schedules_list`: every readable stored job, by name without regard to case.
Result<Json> schedules_list(AppState& state);
// `schedule_save`: refuses a job with no site on either side ("pick a site on at least one
// side"); a job with an empty id gets a new id and created_at = now; stores it and answers it.
Result<jyr_core::ScheduledJob> schedule_save(AppState& state, jyr_core::ScheduledJob job);
// `schedule_delete`: deletes the job; a run under way is not stopped and stores nothing.
Result<void> schedule_delete(AppState& state, std::string id);
// `schedule_run_now`: starts a run of the stored job (enabled or not) and answers at once;
// NotFound "scheduled job" when no job has that id.
Result<void> schedule_run_now(AppState& state, std::string id);

void register_schedule_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
