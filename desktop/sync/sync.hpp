#pragma once

// Folder work of the application: opening the two sides (compare, sync, scheduled jobs, remote
// search), planning the compared rows and carrying them out.
//
//   auto l = sync::open_endpoint(state, left);                       // owned by the caller
//   auto rows = jyr_core::sync::compare_trees(*l, left.path, *r, right.path, options, token);
//   sync::close_endpoints(*l, *r);
//   sync::plan_actions(*rows, mode, delete_extra);                    // an action per row
//   auto outcome = sync::apply_items(state, left, right, *rows);      // deletions, then one enqueue
//
// Copies go to the transfer engine; only deletions are made here: to the Trash on this
// computer, into the site's Safe Net when it keeps deleted files, else removed on the site.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/job.hpp"
#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/schedule.hpp"
#include "core/runtime/cancel.hpp"
#include "core/sync/compare.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::sync {

using jyr_core::sync::DiffItem;
using jyr_core::sync::DiffStatus;
using jyr_core::sync::SyncAction;

// What an apply did.
struct SyncOutcome {
  std::uint64_t queued = 0;         // transfer requests handed to the engine
  std::uint64_t deleted = 0;        // deletions made
  std::vector<std::string> errors;  // "{path}: {error}", one per item that failed

  // {"queued", "deleted", "errors"}.
  jyr_core::Json to_json() const;

  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// A new backend for the endpoint, owned (and closed) by the caller: this computer's disk for an
// endpoint without a profile (never fails), else a new connection of that site profile through
// the connector (its errors unchanged: NotFound "profile {}", login, connection, secrets). No
// organisation access check and no session is involved.
jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> open_endpoint(AppState& state,
                                                                          const jyr_core::Endpoint& endpoint,
                                                                          const jyr_core::runtime::CancelToken& token = {});

// Closes the left backend, then the right one, waiting for each and ignoring their results.
void close_endpoints(jyr_core::fs::FileSystem& left, jyr_core::fs::FileSystem& right);

// Gives every row its action from its status, the direction and the delete-extra flag: a one-way
// sync copies what the source has new or different; with delete extra it also copies the
// target's newer and mismatched entries over and deletes what only the target has. Both ways
// copies the newer side and never deletes. Same rows are always skipped.
void plan_actions(std::vector<DiffItem>& rows, jyr_core::SyncMode mode, bool delete_extra);
// The action of one status under that plan.
SyncAction planned_action(DiffStatus status, jyr_core::SyncMode mode, bool delete_extra);

// The base path with each component of the relative path ("/"-separated, empty ones skipped)
// joined on by the backend; every component must pass jyr_core::sync::check_entry_name (its
// Path error otherwise), so the result never leaves the base folder. "" gives the base.
jyr_core::Result<std::string> join_relative(const jyr_core::fs::FileSystem& backend, std::string_view base,
                                            std::string_view rel_path);

// The transfer request that copies one item from the source side to the destination side:
// upload, download or a site-to-site copy by where the sides are, overwrite on conflict, the
// size for a file. Two sides on this computer: Invalid "sync between two folders on this
// computer is not supported".
jyr_core::Result<jyr_core::engine::NewTransfer> transfer_for_item(
    const jyr_core::Endpoint& source, const jyr_core::fs::FileSystem& source_fs, const jyr_core::Endpoint& dest,
    const jyr_core::fs::FileSystem& dest_fs, std::string_view rel_path, bool is_dir, std::uint64_t size);

// The folder a sync takes its contents from must be there before anything is deleted on the
// other side: a missing source would look like an empty one, and the whole target would go.
// NotFound "folder {}" when the root is missing or no folder; a stat error as it is.
jyr_core::Result<void> check_source_folder(jyr_core::fs::FileSystem& backend, std::string_view root);

// Carries out the rows whose action is not skip: opens both sides, plans every deletion and
// transfer first (a row below a folder already copied or deleted is left alone), checks the
// organisation access of all of them, makes the deletions one by one (a failed one goes into
// `errors`), then hands every transfer to the engine in one call, and closes both sides.
// Refused as a whole before anything changes: a row with an unsafe relative path or none at
// all, two sides on this computer with a copy, an access refusal, and a deletion while the
// other side's folder (the side the sync takes its contents from) is missing or no folder.
// A file to be copied onto a folder of its name is an error of that item, not a transfer.
jyr_core::Result<SyncOutcome> apply_items(AppState& state, const jyr_core::Endpoint& left,
                                          const jyr_core::Endpoint& right, const std::vector<DiffItem>& items);

}  // namespace jyr_transfer_lib::sync
