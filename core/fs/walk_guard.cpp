/*
 * Compares each listing a folder walk meets with the listings of the folders above it, to notice a
 * tree that repeats itself. Call enter() on a folder before its subfolders, since the check climbs
 * from parent to parent through signatures that earlier calls stored in listings_. Only a folder
 * that passes and holds at least one subfolder is stored.
 */
#include "core/fs/walk_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace jyr_core::fs {

namespace {

// Keeps a lone "/" but turns "/a/" into "/a", so map keys and the paths met while climbing have
// one spelling.
std::string trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// FNV-1a over the listing in name order: equal listings give equal values.
std::uint64_t signature(const std::vector<Entry>& entries) {
  // Sorting pointers leaves the caller's listing in its order and copies no entries.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // Ends each field, so that "ab" then "c" does not hash like "a" then "bc".
    h ^= 0xFF;
    h *= 1099511628211ull;
  };
  for (const Entry* e : sorted) {
    mix(e->name);
    mix(fmt::format("{}|{}|{}", static_cast<int>(e->kind), e->size, e->modified.value_or(-1)));
  }
  return h;
}

}  // namespace

WalkGuard::WalkGuard(std::string root) : root_(trimmed(root)) {}

Result<void> WalkGuard::enter(std::string_view dir_view, const std::vector<Entry>& entries) {
  const std::string dir = trimmed(dir_view);
  std::string_view below(dir);
  if (below.compare(0, root_.size(), root_) == 0) below.remove_prefix(root_.size());
  std::size_t depth = 0;
  // Counts the starts of names, so doubled slashes add nothing: below root "/site", "/site/a//b"
  // has depth 2.
  for (std::size_t i = 0; i < below.size(); ++i)
    if (below[i] != '/' && (i == 0 || below[i - 1] == '/')) ++depth;
  if (depth > kMaxDepth) {
    return fail(CoreError::path(fmt::format("{} lies more than {} folders deep; the walk stops there", dir, kMaxDepth)));
  }
  // A listing without folders ends the line of folders: nothing to repeat below it.
  const bool has_folders =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == EntryKind::Dir; });
  if (!has_folders) return {};
  const std::uint64_t mine = signature(entries);
  int repeats = 0;
  // Climbs as far as the root and no higher; a parent equal to its own child also ends the loop.
  for (std::string up = paths::parent(dir); up.size() >= root_.size();) {
    auto it = listings_.find(up);
    if (it != listings_.end() && it->second == mine) ++repeats;
    if (up == root_ || up == "/") break;
    std::string next = paths::parent(up);
    if (next == up) break;
    up = std::move(next);
  }
  if (repeats >= 2) {
    return fail(CoreError::path(fmt::format(
        "{} lists the same entries as two folders above it; the server shows a folder inside itself", dir)));
  }
  // A folder entered twice keeps its first signature, because emplace does not replace.
  listings_.emplace(dir, mine);
  return {};
}

}  // namespace jyr_core::fs
