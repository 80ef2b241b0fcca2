#pragma once

// The queue and history commands: the transfer panel, the conflict dialog and the history view.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/records/conflict_policy.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// `queue_add`: checks every request first (absolute local paths, remote paths, known sites,
// organisation access), then queues them all; the new jobs in request order.
Result<Json> queue_add(AppState& state, Json items);
// `queue_list`: every job, highest priority first, then oldest.
Result<Json> queue_list(AppState& state);
Result<Json> queue_pause(AppState& state, std::string id);
Result<Json> queue_resume(AppState& state, std::string id);
Result<Json> queue_cancel(AppState& state, std::string id);
// `queue_remove`: stops the job and its children where they run, then deletes their rows.
Result<Json> queue_remove(AppState& state, std::string id);
// `queue_clear_finished`: the number of rows deleted.
Result<Json> queue_clear_finished(AppState& state);
Result<Json> queue_set_priority(AppState& state, std::string id, std::int64_t priority);
// `queue_resolve_conflict`: the job (and with applyToAll its queued or conflicting siblings)
// take the policy; those in conflict are queued again.
Result<Json> queue_resolve_conflict(AppState& state, std::string id, jyr_core::ConflictPolicy policy,
                                    bool apply_to_all);
Result<Json> queue_pause_all(AppState& state);
Result<Json> queue_resume_all(AppState& state);

// `history_list`: entries newest first whose paths, sites or error contain `search` (LIKE with
// its wildcards escaped); at most 1000 per page.
Result<Json> history_list(AppState& state, std::optional<std::string> search, std::uint64_t limit,
                          std::uint64_t offset);
Result<Json> history_clear(AppState& state);

// The LIKE pattern of a search text: "%{}%" around the text with '\', '%' and '_' escaped.
std::string history_pattern(std::string_view search);

void register_queue_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
