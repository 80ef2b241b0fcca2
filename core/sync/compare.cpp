/*
 * Walks two folder trees in step and gives a status to each name that survives the filters on
 * either side. A stack holds the folder pairs still to visit; each pair is listed into two
 * name-ordered maps, which are merged to tell names on one side from names on both. Files on both
 * sides are judged by size first, then by times or digests as the options ask, while folders on
 * both sides go back on the stack. A failed stat, listing or digest ends the walk without partial
 * rows.
 */
#include "core/sync/compare.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/byte_names.hpp"
#include "core/fs/digest.hpp"
#include "core/fs/walk_guard.hpp"
#include "core/runtime/task.hpp"
#include "core/sync/diff_json.hpp"

namespace jyr_core::sync {

namespace {

using fs::Entry;
using fs::EntryKind;
using fs::FileSystem;

// A folder of the walk: its place below the roots and its path on each side (none where that
// side has no such folder).
struct FolderPair {
  std::string prefix;
  std::optional<std::string> left;
  std::optional<std::string> right;
};

Side side_of(const Entry& e) { return Side{e.kind == EntryKind::Dir, e.size, e.modified}; }

// The verdict of the two times alone: a side is newer only when both times are known and they
// lie more than the tolerance apart.
std::optional<DiffStatus> time_verdict(const Side& l, const Side& r, std::int64_t tolerance) {
  if (!l.modified || !r.modified) return std::nullopt;
  const std::int64_t a = *l.modified;
  const std::int64_t b = *r.modified;
  // The distance in unsigned arithmetic, which cannot overflow for any two times.
  const std::uint64_t distance = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                       : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  // The bound is inclusive: for times 100 and 97, a tolerance of 3 gives no verdict and a
  // tolerance of 2 gives LeftNewer. A negative tolerance is tested before the cast, which would
  // turn it into a huge limit.
  const bool beyond = tolerance < 0 || distance > static_cast<std::uint64_t>(tolerance);
  if (!beyond) return std::nullopt;
  return a > b ? DiffStatus::LeftNewer : DiffStatus::RightNewer;
}

// The SHA-256 of both files, read at the same time; the left error wins over the right one.
Result<bool> same_contents(FileSystem& left, const Entry& l, FileSystem& right, const Entry& r,
                           const runtime::CancelToken& cancel) {
  // Stays empty when the task could not be started, which is how the fallback below knows that it
  // still has to read the right file.
  std::optional<Result<std::string>> right_digest;
  auto task = runtime::spawn("compare digest", [&] { right_digest.emplace(fs::sha256_file(right, r.path, cancel)); });
  auto left_digest = fs::sha256_file(left, l.path, cancel);
  // The task writes right_digest and holds references to this frame, so it must be joined before
  // the result is read or the function returns.
  if (task) task.join();
  if (!right_digest) right_digest.emplace(fs::sha256_file(right, r.path, cancel));  // no thread was free
  if (!left_digest) return fail(left_digest.error());
  if (!*right_digest) return fail(right_digest->error());
  return *left_digest == **right_digest;
}

Result<DiffStatus> compare_files(FileSystem& left_fs, const Entry& l, FileSystem& right_fs, const Entry& r,
                                 const CompareOptions& options, const runtime::CancelToken& cancel) {
  const Side ls = side_of(l);
  const Side rs = side_of(r);
  const auto verdict = time_verdict(ls, rs, options.tolerance_secs);
  // The status for files known to differ: the times name the newer side, and Different stands in
  // when they are unknown or too close.
  const DiffStatus differ = verdict.value_or(DiffStatus::Different);
  // Unequal sizes settle the case in every mode, so a checksum comparison reads no contents here.
  // Sizes 10 and 12 with times 100 and 200 and a tolerance of 2 give RightNewer.
  if (ls.size != rs.size) return differ;
  switch (options.compare_by) {
    case CompareBy::SizeTime:
      // With equal sizes, a time missing on either side counts as Same, not as a difference.
      return verdict.value_or(DiffStatus::Same);
    case CompareBy::Size:
      return DiffStatus::Same;
    case CompareBy::Checksum: {
      auto same = same_contents(left_fs, l, right_fs, r, cancel);
      if (!same) return fail(same.error());
      // Equal digests give Same even when the times lie far apart.
      return *same ? DiffStatus::Same : differ;
    }
  }
  return DiffStatus::Same;
}

}  // namespace

// The enum value is the index into the names, so the list in diff_json.hpp must keep the order of
// the enumerators: LeftNewer is 3 and gives "left_newer".
std::string_view diff_status_text(DiffStatus status) {
  return json::Describe<DiffStatus>::names[static_cast<std::size_t>(status)];
}

std::string_view sync_action_text(SyncAction action) {
  return json::Describe<SyncAction>::names[static_cast<std::size_t>(action)];
}

// The separator set is built with an explicit length of 3 because it ends in a NUL, which a plain
// literal conversion would drop.
Result<void> check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return fail(CoreError::path(fmt::format("unsafe entry name {}", name)));
  // The name's own bytes: an escaped byte (fs::text_from_bytes) is no separator.
  if (fs::bytes_from_text(name).find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail(CoreError::path(fmt::format("entry name contains a separator: {}", name)));
  return {};
}

std::vector<NameFilter> exclude_filters(const CompareOptions& options) {
  return compile_name_filters(options.exclude, BlankPattern::Ignored);
}

Result<FolderListing> list_folder(FileSystem& backend, const std::optional<std::string>& folder,
                                  const CompareOptions& options, const std::vector<NameFilter>& exclude,
                                  fs::WalkGuard& guard) {
  FolderListing out;
  if (!folder) return out;
  auto entries = backend.list(*folder);
  if (!entries) return fail(entries.error());
  // The guard receives the whole listing, before the filters below drop or move entries out of it.
  if (auto ok = guard.enter(*folder, *entries); !ok) return fail(ok.error());
  for (auto& e : *entries) {
    // A skipped entry leaves no trace, so a name that is a file on the left and neither file nor
    // folder on the right is reported as LeftOnly.
    if (e.kind != EntryKind::File && e.kind != EntryKind::Dir) continue;
    if (e.hidden && !options.include_hidden) continue;
    if (any_matches(exclude, e.name)) continue;
    if (!check_entry_name(e.name)) continue;
    // The key needs its own copy, since the entry that holds the name is moved into the map as
    // well. If a backend lists a name twice, the later entry wins.
    std::string name = e.name;
    out.insert_or_assign(std::move(name), std::move(e));
  }
  return out;
}

Result<std::vector<DiffItem>> compare_trees(const std::shared_ptr<FileSystem>& left, std::string_view left_root,
                                            const std::shared_ptr<FileSystem>& right, std::string_view right_root,
                                            const CompareOptions& options, const runtime::CancelToken& cancel) {
  const auto exclude = exclude_filters(options);

  auto left_stat = left->stat(left_root);
  if (!left_stat) return fail(left_stat.error());
  if (!*left_stat || (*left_stat)->kind != EntryKind::Dir)
    return fail(CoreError::not_found(fmt::format("folder {}", left_root)));

  auto right_stat = right->stat(right_root);
  if (!right_stat) return fail(right_stat.error());
  std::optional<std::string> right_start;
  // Left empty otherwise, which makes list_folder give an empty right listing, so every left entry
  // becomes LeftOnly.
  if (*right_stat && (*right_stat)->kind == EntryKind::Dir) right_start = std::string(right_root);

  std::vector<DiffItem> rows;
  // One guard per side lives for the whole walk, so each sees every folder entered on its side.
  fs::WalkGuard left_guard{std::string(left_root)}, right_guard{std::string(right_root)};
  std::vector<FolderPair> stack;
  stack.push_back(FolderPair{"", std::string(left_root), std::move(right_start)});
  while (!stack.empty()) {
    FolderPair pair = std::move(stack.back());
    stack.pop_back();
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    auto lefts = list_folder(*left, pair.left, options, exclude, left_guard);
    if (!lefts) return fail(lefts.error());
    auto rights = list_folder(*right, pair.right, options, exclude, right_guard);
    if (!rights) return fail(rights.error());

    // Both listings are ordered by name: walk them side by side.
    auto li = lefts->begin();
    auto ri = rights->begin();
    // Takes the smaller name, or both when they are equal: left a, c against right b, c gives a
    // alone, b alone, then c as a pair. The pointers stay valid as the iterators advance, because
    // map nodes do not move.
    while (li != lefts->end() || ri != rights->end()) {
      const Entry* l = nullptr;
      const Entry* r = nullptr;
      if (ri == rights->end() || (li != lefts->end() && li->first < ri->first)) {
        l = &(li++)->second;
      } else if (li == lefts->end() || ri->first < li->first) {
        r = &(ri++)->second;
      } else {
        l = &(li++)->second;
        r = &(ri++)->second;
      }
      const std::string& name = l ? l->name : r->name;
      DiffItem row;
      row.rel_path = pair.prefix.empty() ? name : fmt::format("{}/{}", pair.prefix, name);
      if (l) row.left = side_of(*l);
      if (r) row.right = side_of(*r);
      if (!r) {
        row.status = DiffStatus::LeftOnly;
      } else if (!l) {
        row.status = DiffStatus::RightOnly;
      } else if ((l->kind == EntryKind::Dir) != (r->kind == EntryKind::Dir)) {
        row.status = DiffStatus::TypeMismatch;
      } else if (l->kind == EntryKind::Dir) {
        row.status = DiffStatus::Same;
        // Both paths are set here, so only the starting pair can lack its right side. The folder's
        // own row stays Same whatever is found below it.
        stack.push_back(FolderPair{row.rel_path, l->path, r->path});
      } else {
        auto status = compare_files(*left, *l, *right, *r, options, cancel);
        if (!status) return fail(status.error());
        row.status = *status;
      }
      rows.push_back(std::move(row));
    }
  }
  // The walk gives a folder's rows before those of its subfolders, and the last pushed subfolder
  // first, so the order must be made here. By bytes, "a.txt" falls between "a" and "a/b", because
  // "." sorts before "/".
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DiffItem& a, const DiffItem& b) { return a.rel_path < b.rel_path; });
  return rows;
}

Json diff_items_to_json(const std::vector<DiffItem>& items) { return json::write(items); }

}  // namespace jyr_core::sync
