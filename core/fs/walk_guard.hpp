#pragma once

// Bounds a walk down a folder tree against a server whose folders contain themselves (one that
// lists /a/b inside /a/b/a, or shows every entry as a folder), which would otherwise send the walk
// down /a/b/a/b/... for ever.
//
//   fs::WalkGuard guard(root);
//   auto entries = fs.list(dir);
//   if (auto ok = guard.enter(dir, *entries); !ok) return ok;   // before walking into its folders
//
// A walk stops with CoreError Path when a folder lies more than kMaxDepth levels below the root,
// or when its listing is the same (names, kinds, sizes and times) as that of two folders above it:
// a real tree may repeat one folder's listing in the folder below it (2024/01/01 made at one
// moment), but a third time in one line of folders is the server showing a folder again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/fs/fs.hpp"

namespace jyr_core::fs {

class WalkGuard {
 public:
  static constexpr std::size_t kMaxDepth = 256;

  explicit WalkGuard(std::string root);

  // Records the folder's listing; an error when the walk must not go into its folders.
  Result<void> enter(std::string_view dir, const std::vector<Entry>& entries);

 private:
  std::string root_;
  std::unordered_map<std::string, std::uint64_t> listings_;  // folder -> signature of its listing
};

}  // namespace jyr_core::fs
