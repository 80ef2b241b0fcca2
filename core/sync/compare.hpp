#pragma once

// Folder comparison: two folder trees, each reached through its own backend, become one row per
// name found on either side, with a status that says how the sides differ.
//
//   auto rows = sync::compare_trees(left_fs, "/home/me/site", right_fs, "/var/www", options, token);
//   if (!rows) return fail(rows.error());     // missing left root, listing or digest error
//
// The walk is depth first; each folder is listed once per side; a folder present on one side
// only gives one row and is not descended. Rows come back sorted by the bytes of `rel_path`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/schedule.hpp"
#include "core/runtime/cancel.hpp"
#include "core/sync/glob.hpp"

namespace jyr_core::sync {

// How the two sides of a row differ.
enum class DiffStatus { Same, LeftOnly, RightOnly, LeftNewer, RightNewer, Different, TypeMismatch };

// What a sync does with a row; the comparison always gives Skip.
enum class SyncAction { Skip, CopyRight, CopyLeft, DeleteLeft, DeleteRight };

// "same", "left_only", ...; "skip", "copy_right", ...
std::string_view diff_status_text(DiffStatus status);
std::string_view sync_action_text(SyncAction action);

// One side of a row: the entry found there.
struct Side {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // Unix seconds; none when the backend gave no time

  friend bool operator==(const Side&, const Side&) = default;
};

// One row of a comparison.
struct DiffItem {
  std::string rel_path;  // below both roots, components joined with "/", no leading "/"
  DiffStatus status = DiffStatus::Same;
  std::optional<Side> left;
  std::optional<Side> right;
  SyncAction action = SyncAction::Skip;

  friend bool operator==(const DiffItem&, const DiffItem&) = default;
};

// One folder's usable entries by name (ordered by the bytes of the name).
using FolderListing = std::map<std::string, fs::Entry>;

// Accepts a name that can stand for one component below a folder; Path "unsafe entry name {}"
// for "", "." and "..", Path "entry name contains a separator: {}" for a name holding "/", "\"
// or NUL.
Result<void> check_entry_name(std::string_view name);

// The filters of an options' exclude list: each pattern trimmed, blank ones and ones that do
// not compile left out.
std::vector<NameFilter> exclude_filters(const CompareOptions& options);

// The entries of a folder that take part in a comparison: files and folders only, hidden ones
// only with include_hidden, none whose name an exclude filter matches, none with an unusable
// name. No folder (none): an empty listing without a backend call. A listing error is returned
// as it is.
Result<FolderListing> list_folder(fs::FileSystem& backend, const std::optional<std::string>& folder,
                                  const CompareOptions& options, const std::vector<NameFilter>& exclude);

// Compares the trees below the two roots. The left root must be a folder (NotFound "folder {}"
// otherwise); a right root that is missing or no folder counts as an empty folder. Listing,
// stat and digest errors end the comparison unchanged; the token is tested before each folder
// pair and passed to the digest reads (Cancelled). The caller owns and closes both backends.
Result<std::vector<DiffItem>> compare_trees(const std::shared_ptr<fs::FileSystem>& left, std::string_view left_root,
                                            const std::shared_ptr<fs::FileSystem>& right, std::string_view right_root,
                                            const CompareOptions& options, const runtime::CancelToken& cancel);

// Rows as the JSON array of {"rel_path", "status", "left", "right", "action"} objects
// (core/sync/diff_json.hpp describes the records to the strict reader).
Json diff_items_to_json(const std::vector<DiffItem>& items);

}  // namespace jyr_core::sync
