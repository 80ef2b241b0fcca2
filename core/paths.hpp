#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// Text operations on the slash-separated paths of remote sites. They touch no file system.
namespace jyr_core::paths {

// The last component: trailing "/" and "\" are removed, then the text after the last of either
// separator is returned (a view into `path`). Empty for an empty path or one made of separators.
std::string_view file_name(std::string_view path);

// The non-empty components of a path split at '/' (views into `path`).
std::vector<std::string_view> components(std::string_view path);

// The folder holding `path`: trailing "/" are removed, then the text before the last "/";
// "/" when there is none or it is the first character. Inner doubled slashes stay.
std::string parent(std::string_view path);

// Nothing, or CoreError Path "path contains a NUL byte" ("invalid path: ..." in messages) for a
// text holding a NUL character: no system call can take such a path, and it would be cut there.
// Every path a command receives passes this check first.
Result<void> check_no_nul(std::string_view path);

// The normal absolute form: read from the root, empty and "." segments dropped, ".." removing
// the segment before it (never above the root), no trailing "/" except for the root itself.
// Fails with CoreError Path "path contains a NUL byte" for a text holding a NUL character.
Result<std::string> normalize_remote(std::string_view path);

}  // namespace jyr_core::paths
