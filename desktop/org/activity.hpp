#pragma once

// The activity uploader: the access hooks queue one entry per change on an organisation site
// (access.hpp); one uploader, scheduled by the first entry of a burst, sends the whole queue in one
// POST /activity Timings::org_activity_delay later. Entries stay queued until the server has
// accepted them: an unreachable server keeps them for the next upload, which the next record
// schedules; a refusal of the server drops the batch it refused. A clearing of the session empties
// the queue, and an upload that was in flight then removes nothing of the next session's entries.

#include <memory>

#include "desktop/org/state.hpp"

namespace jyr_transfer_lib::org {

// Schedules the uploader unless it is already scheduled or sending.
void schedule_activity_upload(const std::shared_ptr<OrgState>& state);

}  // namespace jyr_transfer_lib::org
