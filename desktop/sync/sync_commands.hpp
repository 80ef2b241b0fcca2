#pragma once

// The compare and sync commands of the compare-and-sync view: `compare_folders` answers the
// planned rows, the user may change each row's action, and `sync_folders` carries out the rows
// that are not skipped.

#include <vector>

#include "core/error.hpp"
#include "core/records/schedule.hpp"
#include "core/sync/compare.hpp"
#include "desktop/state.hpp"
#include "desktop/sync/sync.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// `compare_folders`: opens both sides, compares the trees, closes both and answers the rows with
// the actions of the plan for the direction and the delete-extra flag. A mirror whose source
// folder (the right side, right to left) is missing or no folder is refused with NotFound
// "folder {}" instead of planning the deletion of the whole left side.
Result<Json> compare_folders(AppState& state, jyr_core::Endpoint left, jyr_core::Endpoint right,
                             jyr_core::CompareOptions options, jyr_core::SyncMode mode, bool delete_extra);

// `sync_folders`: applies the rows (sync::apply_items) and answers the outcome.
Result<sync::SyncOutcome> sync_folders(AppState& state, jyr_core::Endpoint left, jyr_core::Endpoint right,
                                       std::vector<jyr_core::sync::DiffItem> items);

void register_sync_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
