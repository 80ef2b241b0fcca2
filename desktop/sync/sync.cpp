/*
 * Turns the rows of a folder comparison into deletions and queued transfers. plan_actions gives
 * each row an action; apply_items opens both sides, builds the complete plan, checks access and
 * the folders the deletions depend on, then deletes, and last hands the transfers to the engine in
 * one batch. An error found before the first deletion ends the call with neither folder changed,
 * while a failed deletion is only noted in the outcome and the others go on. Both sides are
 * addressed by the same relative path, which join_relative checks part by part and joins to each
 * side's own folder.
 */
#include "desktop/sync/sync.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/fs/versions.hpp"
#include "core/log/log.hpp"
#include "core/store/profiles.hpp"
#include "core/white_space.hpp"
#include "desktop/org/access.hpp"
#include "desktop/platform/trash.hpp"

namespace jyr_transfer_lib::sync {

using jyr_core::CoreError;
using jyr_core::Endpoint;
using jyr_core::Result;
using jyr_core::SyncMode;
using jyr_core::engine::NewTransfer;
using jyr_core::fs::FileSystem;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::sync";

enum class Which { Left, Right };

// One deletion of the plan.
struct Deletion {
  Which side;
  // The full path on that side, already joined to the endpoint's folder.
  std::string path;
};

// Moves a file or folder of this computer to the user's Trash.
Result<void> move_to_trash(AppState& state, const std::string& path) {
  auto trash = state.trash ? state.trash : platform::system_trash();
  auto moved = trash->move_to_trash({path});
  if (!moved) return jyr_core::fail(CoreError::storage(fmt::format("could not move to trash: {}", moved.error())));
  return {};
}

// A site deletion: into the Safe Net when the site keeps deleted files, else removed. A site
// whose settings cannot be read is not deleted on: what it keeps is unknown.
Result<void> delete_on_site(AppState& state, const Endpoint& endpoint, FileSystem& backend, const std::string& path) {
  // The endpoint must have a profile, as its id is dereferenced unchecked; apply_items sends
  // deletions without one to the trash instead.
  auto profile = jyr_core::store::get_profile(*state.store, *endpoint.profile_id);
  if (!profile) return jyr_core::fail(profile.error());
  if (profile->keep_deleted_days == 0) return backend.remove_all(path);
  // The profile's remote_path is the root for kept files; when it is unset or only white space,
  // the synced folder takes its place.
  const bool has_root = profile->remote_path && !jyr_core::text::is_blank(*profile->remote_path);
  std::optional<std::string_view> folder;
  // This is a view into the profile's own string, so the profile has to outlive its use.
  if (profile->versions_path) folder = *profile->versions_path;
  auto versions = jyr_core::fs::versions::Versions::create(backend, has_root ? *profile->remote_path : endpoint.path,
                                                           folder, profile->keep_deleted_days);
  auto kept = versions.keep(backend, path, jyr_core::fs::versions::Reason::Deleted);
  if (!kept) return jyr_core::fail(kept.error());
  return {};
}

// True when the relative path names at least one component.
bool has_component(std::string_view rel_path) { return rel_path.find_first_not_of('/') != std::string_view::npos; }

// True when the path lies below one of the handled folders.
bool below_handled(const std::set<std::string, std::less<>>& handled, std::string_view rel_path) {
  // Tests each parent of the path. With "a" handled, "a/b/c" is cut to "a" at its first slash and
  // matches; "a" itself and "ab" contain no slash and do not.
  for (std::size_t slash = rel_path.find('/'); slash != std::string_view::npos; slash = rel_path.find('/', slash + 1)) {
    if (handled.count(rel_path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

Result<void> check_source_folder(FileSystem& backend, std::string_view root) {
  auto entry = backend.stat(root);
  if (!entry) return jyr_core::fail(entry.error());
  // A missing entry and an entry that is not a folder end in the same not-found error.
  if (!*entry || (*entry)->kind != jyr_core::fs::EntryKind::Dir)
    return jyr_core::fail(CoreError::not_found(fmt::format("folder {}", root)));
  return {};
}

jyr_core::Json SyncOutcome::to_json() const {
  jyr_core::Json out = jyr_core::Json::object();
  out["queued"] = queued;
  out["deleted"] = deleted;
  out["errors"] = errors;
  return out;
}

Result<std::shared_ptr<FileSystem>> open_endpoint(AppState& state, const Endpoint& endpoint,
                                                  const jyr_core::runtime::CancelToken& token) {
  if (!endpoint.profile_id) return std::make_shared<jyr_core::fs::local::LocalFs>();
  return jyr_core::connector::connect_by_id(*state.connector, *endpoint.profile_id, token);
}

void close_endpoints(FileSystem& left, FileSystem& right) {
  (void)left.close();
  (void)right.close();
}

SyncAction planned_action(DiffStatus status, SyncMode mode, bool delete_extra) {
  using A = SyncAction;
  using S = DiffStatus;
  // Equal entries are left alone in every mode, so the switches below deal with differences only.
  if (status == S::Same) return A::Skip;
  switch (mode) {
    case SyncMode::LeftToRight:
      switch (status) {
        case S::RightOnly: return delete_extra ? A::DeleteRight : A::Skip;
        // Copying over a newer file, or over an entry of another kind, loses what the target
        // holds. A one-way sync therefore does it only with delete_extra, the same switch that
        // permits deleting entries the source lacks.
        case S::RightNewer:
        case S::TypeMismatch: return delete_extra ? A::CopyRight : A::Skip;
        default: return A::CopyRight;
      }
    case SyncMode::RightToLeft:
      switch (status) {
        case S::LeftOnly: return delete_extra ? A::DeleteLeft : A::Skip;
        case S::LeftNewer:
        case S::TypeMismatch: return delete_extra ? A::CopyLeft : A::Skip;
        default: return A::CopyLeft;
      }
    case SyncMode::Both:
      // Two-way sync never deletes and ignores delete_extra: an entry on one side only is copied
      // to the other. A type mismatch has no newer side to follow, so it falls to the default and
      // is skipped.
      switch (status) {
        case S::LeftOnly:
        case S::LeftNewer: return A::CopyRight;
        case S::RightOnly:
        case S::RightNewer: return A::CopyLeft;
        default: return A::Skip;
      }
  }
  return A::Skip;
}

void plan_actions(std::vector<DiffItem>& rows, SyncMode mode, bool delete_extra) {
  for (auto& row : rows) row.action = planned_action(row.status, mode, delete_extra);
}

Result<std::string> join_relative(const FileSystem& backend, std::string_view base, std::string_view rel_path) {
  std::string out(base);
  std::size_t start = 0;
  // Empty parts are dropped, so "a//b/" joins just "a" and "b", and an empty relative path gives
  // the base back. For "a/b" start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
  while (start <= rel_path.size()) {
    std::size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    std::string_view part = rel_path.substr(start, end - start);
    if (!part.empty()) {
      // Each part is checked before it is joined, and a single refused name fails the whole path.
      if (auto ok = jyr_core::sync::check_entry_name(part); !ok) return jyr_core::fail(ok.error());
      out = backend.join(out, part);
    }
    start = end + 1;
  }
  return out;
}

Result<NewTransfer> transfer_for_item(const Endpoint& source, const FileSystem& source_fs, const Endpoint& dest,
                                      const FileSystem& dest_fs, std::string_view rel_path, bool is_dir,
                                      std::uint64_t size) {
  auto from = join_relative(source_fs, source.path, rel_path);
  if (!from) return jyr_core::fail(from.error());
  auto to = join_relative(dest_fs, dest.path, rel_path);
  if (!to) return jyr_core::fail(to.error());
  NewTransfer t;
  if (!source.profile_id && !dest.profile_id)
    return jyr_core::fail(CoreError::invalid("sync between two folders on this computer is not supported"));
  if (!source.profile_id) {
    t.direction = jyr_core::TransferDirection::Upload;
    t.profile_id = *dest.profile_id;
    t.local_path = std::move(*from);
    t.remote_path = std::move(*to);
  } else if (!dest.profile_id) {
    t.direction = jyr_core::TransferDirection::Download;
    t.profile_id = *source.profile_id;
    t.local_path = std::move(*to);
    t.remote_path = std::move(*from);
  } else {
    t.direction = jyr_core::TransferDirection::Copy;
    t.profile_id = *source.profile_id;
    t.dest_profile_id = *dest.profile_id;
    // In a copy between two sites local_path carries the path on the destination site, not one on
    // this computer; dest_profile_id says which site it belongs to.
    t.local_path = std::move(*to);
    t.remote_path = std::move(*from);
  }
  t.is_dir = is_dir;
  // Only a file gets a size; for a folder the field keeps its default.
  if (!is_dir) t.size = size;
  // The plan has already chosen which side wins, so an existing target is overwritten.
  t.conflict_policy = jyr_core::ConflictPolicy::Overwrite;
  return t;
}

Result<SyncOutcome> apply_items(AppState& state, const Endpoint& left, const Endpoint& right,
                                const std::vector<DiffItem>& items) {
  // 1. Both sides.
  auto left_fs = open_endpoint(state, left);
  if (!left_fs) return jyr_core::fail(left_fs.error());
  auto right_fs = open_endpoint(state, right);
  if (!right_fs) {
    (void)(*left_fs)->close();
    return jyr_core::fail(right_fs.error());
  }
  // From here on every return closes both backends. The closer is declared after the two results
  // that own them, so it is destroyed first and its references still hold.
  struct Closer {
    FileSystem& l;
    FileSystem& r;
    ~Closer() { close_endpoints(l, r); }
  } closer{**left_fs, **right_fs};

  const std::array<const Endpoint*, 2> endpoints{&left, &right};
  const std::array<FileSystem*, 2> backends{left_fs->get(), right_fs->get()};
  auto index = [](Which w) { return w == Which::Left ? 0 : 1; };

  // 2. The plan, in the order of the relative paths; nothing changes yet.
  std::vector<const DiffItem*> order;
  order.reserve(items.size());
  for (const auto& item : items) order.push_back(&item);
  // A folder's path is a prefix of the paths inside it and so sorts ahead of them, which lets the
  // loop record the folder before it meets its contents. They need not be adjacent: "a-b" sorts
  // between "a" and "a/c", so handled folders are kept in a set instead of comparing with the
  // previous row.
  std::stable_sort(order.begin(), order.end(),
                   [](const DiffItem* a, const DiffItem* b) { return a->rel_path < b->rel_path; });

  SyncOutcome outcome;
  std::vector<Deletion> deletions;
  std::vector<NewTransfer> transfers;
  std::set<std::string, std::less<>> handled;
  for (const DiffItem* item : order) {
    if (item->action == SyncAction::Skip) continue;
    // A row that names no component would stand for the whole folder.
    if (!has_component(item->rel_path))
      return jyr_core::fail(CoreError::path(fmt::format("sync item without a relative path: {}", item->rel_path)));
    // The action on a handled folder covers all that lies in it. With "docs" copied as a folder, a
    // row for "docs/a.txt" would queue the same file twice.
    if (below_handled(handled, item->rel_path)) continue;
    switch (item->action) {
      case SyncAction::CopyRight:
      case SyncAction::CopyLeft: {
        const Which from = item->action == SyncAction::CopyRight ? Which::Left : Which::Right;
        const Which to = from == Which::Left ? Which::Right : Which::Left;
        const auto& source = from == Which::Left ? item->left : item->right;
        const auto& target = to == Which::Left ? item->left : item->right;
        // The side to copy from has no entry in this row, so there is nothing to transfer.
        if (!source) break;
        auto to_path = join_relative(*backends[index(to)], endpoints[index(to)]->path, item->rel_path);
        if (!to_path) return jyr_core::fail(to_path.error());
        if (target && !source->is_dir && target->is_dir) {
          // A file cannot take the place of a folder: such a transfer could never succeed.
          outcome.errors.push_back(fmt::format(
              "{}: {}", *to_path, CoreError::invalid("a folder of that name is in the way of the file").display()));
          break;
        }
        // A file standing where a folder must go is removed in step 4, ahead of the transfers of
        // step 5. It counts as a deletion although the row's action is a copy.
        if (source->is_dir && target && !target->is_dir) deletions.push_back(Deletion{to, *to_path});
        auto t = transfer_for_item(*endpoints[index(from)], *backends[index(from)], *endpoints[index(to)],
                                   *backends[index(to)], item->rel_path, source->is_dir, source->size);
        if (!t) return jyr_core::fail(t.error());
        transfers.push_back(std::move(*t));
        // Files are not recorded, as no row can lie below them.
        if (source->is_dir) handled.insert(item->rel_path);
        break;
      }
      case SyncAction::DeleteLeft:
      case SyncAction::DeleteRight: {
        const Which side = item->action == SyncAction::DeleteLeft ? Which::Left : Which::Right;
        auto path = join_relative(*backends[index(side)], endpoints[index(side)]->path, item->rel_path);
        if (!path) return jyr_core::fail(path.error());
        deletions.push_back(Deletion{side, std::move(*path)});
        handled.insert(item->rel_path);
        break;
      }
      case SyncAction::Skip: break;
    }
  }

  // 3. Access, before anything changes.
  if (state.org) {
    for (const auto& t : transfers) {
      if (auto ok = org::check_transfer_access(*state.org, t); !ok) return jyr_core::fail(ok.error());
    }
    for (const auto& d : deletions) {
      const Endpoint& e = *endpoints[index(d.side)];
      // Deletions on this computer have no profile and need no organisation access; on a site they
      // need the Full level.
      if (!e.profile_id) continue;
      if (auto ok = org::check_access(*state.org, *e.profile_id, org::AccessLevel::Full); !ok)
        return jyr_core::fail(ok.error());
    }
  }
  // A deletion needs the other side's folder, whose contents the sync follows.
  for (Which side : {Which::Left, Which::Right}) {
    // Rows may be older than the folders' present state. If the left folder has since vanished,
    // deletions planned on the right would follow a source that no longer exists, so a missing
    // folder stops the call before the first one. A side without deletions puts no such demand on
    // the other.
    const bool deletes_here =
        std::any_of(deletions.begin(), deletions.end(), [&](const Deletion& d) { return d.side == side; });
    if (!deletes_here) continue;
    const Which other = side == Which::Left ? Which::Right : Which::Left;
    if (auto ok = check_source_folder(*backends[index(other)], endpoints[index(other)]->path); !ok)
      return jyr_core::fail(ok.error());
  }

  // 4. The deletions, one at a time.
  for (const auto& d : deletions) {
    const Endpoint& e = *endpoints[index(d.side)];
    auto done = e.profile_id ? delete_on_site(state, e, *backends[index(d.side)], d.path) : move_to_trash(state, d.path);
    if (!done) {
      // The failed path is reported and not counted in deleted; the remaining deletions and the
      // transfers still go ahead.
      outcome.errors.push_back(fmt::format("{}: {}", d.path, done.error().display()));
      continue;
    }
    ++outcome.deleted;
    JYR_INFO(kTarget, "sync: deleted {}", d.path);
    // Only deletions that succeeded on a site enter the organisation's activity, not those moved
    // to the local trash.
    if (e.profile_id && state.org)
      org::record_activity(*state.org, *e.profile_id, "delete", d.path, std::string("folder sync"));
  }

  // 5. One batch for the engine.
  if (!transfers.empty()) {
    auto jobs = state.engine->enqueue(transfers);
    if (!jobs) return jyr_core::fail(jobs.error());
    // This counts batch entries, so a folder copied whole adds one however many files it holds.
    outcome.queued = transfers.size();
  }
  return outcome;
}

}  // namespace jyr_transfer_lib::sync
