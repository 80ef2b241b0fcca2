/*
 * Applies modes and ownership to one path and, if the scope asks for it, to the tree below. The
 * walk uses an explicit stack: each item is changed if the scope admits it, then a folder is
 * listed and its children are pushed. The first failure ends the walk, and changes already made
 * stay in place.
 */
#include "core/fs/attrs.hpp"

#include <string>
#include <vector>

#include "core/fs/walk_guard.hpp"

namespace jyr_core::fs {

std::string_view apply_scope_text(ApplyScope scope) {
  switch (scope) {
    case ApplyScope::Selected: return "selected";
    case ApplyScope::All: return "all";
    case ApplyScope::FilesOnly: return "files_only";
    case ApplyScope::FoldersOnly: return "folders_only";
  }
  return "selected";
}

// Matching is exact and case-sensitive; unknown text gives no scope instead of a default.
std::optional<ApplyScope> apply_scope_from_text(std::string_view text) {
  if (text == "selected") return ApplyScope::Selected;
  if (text == "all") return ApplyScope::All;
  if (text == "files_only") return ApplyScope::FilesOnly;
  if (text == "folders_only") return ApplyScope::FoldersOnly;
  return std::nullopt;
}

namespace {

// Judges items found during the walk; the starting path is admitted by its selected flag, whatever
// the scope.
bool passes(ApplyScope scope, EntryKind kind) {
  switch (scope) {
    case ApplyScope::All: return kind == EntryKind::File || kind == EntryKind::Dir;
    case ApplyScope::FilesOnly: return kind == EntryKind::File;
    case ApplyScope::FoldersOnly: return kind == EntryKind::Dir;
    case ApplyScope::Selected: return false;
  }
  return false;
}

struct Pending {
  std::string path;
  EntryKind kind;
  bool selected;
};

}  // namespace

Result<std::uint64_t> apply_attrs(FileSystem& fs, std::string_view path, const AttrRequest& req) {
  auto st = fs.stat(path);
  if (!st) return fail(std::move(st.error()));
  // The outer result reports a failed stat, the inner empty value a path that does not exist.
  if (!*st) return fail(CoreError::not_found(std::string(path)));

  WalkGuard guard{std::string(path)};
  std::vector<Pending> stack;
  stack.push_back({std::string(path), (*st)->kind, true});
  std::uint64_t count = 0;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const bool is_dir = item.kind == EntryKind::Dir;
    if (item.selected || passes(req.scope, item.kind)) {
      if (is_dir && req.folder_mode) {
        if (auto r = fs.chmod(item.path, *req.folder_mode); !r) return fail(std::move(r.error()));
      } else if (!is_dir && req.file_mode) {
        if (auto r = fs.chmod(item.path, *req.file_mode); !r) return fail(std::move(r.error()));
      }
      if (req.uid || req.gid) {
        if (auto r = fs.chown(item.path, req.uid, req.gid); !r) return fail(std::move(r.error()));
      }
      // Counts admitted items, even when the request sets nothing for their kind.
      ++count;
    } else if (!(is_dir && req.scope == ApplyScope::FilesOnly)) {
      // Folders under FilesOnly do not get here: they stay unchanged but must be searched for
      // files.
      continue;  // skipped, and not searched
    }
    if (is_dir && req.scope != ApplyScope::Selected) {
      auto entries = fs.list(item.path);
      if (!entries) return fail(std::move(entries.error()));
      if (auto ok = guard.enter(item.path, *entries); !ok) return fail(std::move(ok.error()));
      for (auto& e : *entries) {
        // Symlinks met below the start are neither changed nor followed.
        if (e.kind == EntryKind::Symlink || !is_child_entry(e, item.path)) continue;
        stack.push_back({std::move(e.path), e.kind, false});
      }
    }
  }
  return count;
}

}  // namespace jyr_core::fs
