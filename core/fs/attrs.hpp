#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/fs.hpp"

namespace jyr_core::fs {

// What apply_attrs changes below the selected item.
enum class ApplyScope {
  Selected,     // only the item itself
  All,          // the item, and below it files and folders
  FilesOnly,    // the item, and below it files
  FoldersOnly,  // the item, and below it folders
};

// "selected", "all", "files_only", "folders_only".
std::string_view apply_scope_text(ApplyScope scope);
std::optional<ApplyScope> apply_scope_from_text(std::string_view text);

struct AttrRequest {
  std::optional<std::uint32_t> file_mode;
  std::optional<std::uint32_t> folder_mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  ApplyScope scope = ApplyScope::Selected;
};

// Changes modes and owners of the item at `path` and, by the scope, of what lies below it
// (depth first; symbolic links below are neither followed nor changed). Answers the number of
// items handled. The first chmod, chown or list error ends the walk; changes made stay.
Result<std::uint64_t> apply_attrs(FileSystem& fs, std::string_view path, const AttrRequest& request);

}  // namespace jyr_core::fs
