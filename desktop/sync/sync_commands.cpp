/*
 * Two commands that keep no state between calls. The first opens both sides, compares the trees,
 * plans an action for each row and answers them as JSON. The second receives rows from its caller
 * and hands them on to be applied, so it acts on the actions it is given and plans none itself.
 * Errors of the calls below pass through unchanged.
 */
#include "desktop/sync/sync_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/records/schedule_json.hpp"
#include "core/sync/diff_json.hpp"
#include "desktop/app_handle.hpp"

namespace jyr_transfer_lib::commands {

namespace {
constexpr const char* kTarget = "jyr_transfer_lib::sync";
}  // namespace

Result<Json> compare_folders(AppState& state, jyr_core::Endpoint left, jyr_core::Endpoint right,
                             jyr_core::CompareOptions options, jyr_core::SyncMode mode, bool delete_extra) {
  auto left_fs = sync::open_endpoint(state, left);
  if (!left_fs) return jyr_core::fail(left_fs.error());
  auto right_fs = sync::open_endpoint(state, right);
  // The left side is already open at this point, so it is closed before leaving; the caller still
  // gets the right side's error.
  if (!right_fs) {
    (void)(*left_fs)->close();
    return jyr_core::fail(right_fs.error());
  }
  JYR_INFO(kTarget, "compare: {} {} with {} {}", (*left_fs)->label(), left.path, (*right_fs)->label(), right.path);
  jyr_core::runtime::CancelToken token;
  auto rows = jyr_core::sync::compare_trees(*left_fs, left.path, *right_fs, right.path, options, token);
  // A left source is checked by the comparison itself; a right one only matters to a mirror.
  jyr_core::Result<void> source;
  if (rows && mode == jyr_core::SyncMode::RightToLeft && delete_extra)
    source = sync::check_source_folder(**right_fs, right.path);
  // Both error returns come after this line, so a failed comparison or source check closes the
  // sides too.
  sync::close_endpoints(**left_fs, **right_fs);
  if (!rows) return jyr_core::fail(rows.error());
  if (!source) return jyr_core::fail(source.error());
  sync::plan_actions(*rows, mode, delete_extra);
  return jyr_core::sync::diff_items_to_json(*rows);
}

Result<sync::SyncOutcome> sync_folders(AppState& state, jyr_core::Endpoint left, jyr_core::Endpoint right,
                                       std::vector<jyr_core::sync::DiffItem> items) {
  auto outcome = sync::apply_items(state, left, right, items);
  if (!outcome) return jyr_core::fail(outcome.error());
  // Items that failed one by one do not fail the command: they are counted here and listed in the
  // outcome.
  JYR_INFO(kTarget, "sync: {} transfer(s) queued, {} deletion(s), {} error(s)", outcome->queued, outcome->deleted,
           outcome->errors.size());
  return outcome;
}

void register_sync_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("compare_folders", &compare_folders);
  r.add("sync_folders", &sync_folders);
}

}  // namespace jyr_transfer_lib::commands
