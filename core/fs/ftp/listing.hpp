#pragma once

// Directory listings of FTP servers, read into entries.
//
//   auto entries = ftp::parse_listing(lines, "/pub", /*machine=*/uses_mlsd);
//
// `machine` lines are MLSD replies (RFC 3659 facts); the others are LIST lines in the Unix
// ("drwxr-xr-x 2 0 0 4096 Mar 3 09:15 pub") or DOS ("10-19-20  03:19PM  <DIR>  pub") form.
// A line that no form accepts is logged at debug level and skipped; "." and ".." are dropped,
// and so are names that could not be a child of the folder (empty, or holding "/", "\", NUL,
// CR or LF): such a name from a hostile server would otherwise escape the folder it was
// listed in once joined to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"

namespace jyr_core::fs::ftp {

// The entries of one listing of folder `dir`, in the order of the lines. Never fails.
std::vector<Entry> parse_listing(const std::vector<std::string>& lines, std::string_view dir, bool machine);

// The entry of an MLST reply (its lines, the code lines included) for `name` in folder `dir`:
// the facts stand on a line of their own between the first and the last, after one space
// (" type=file;size=3;modify=20240101120000; /d/a.txt"). The path the server names is not taken:
// the entry is `name` in `dir`, read as one line of a machine listing of `dir`, so a name that
// could not be a child of `dir` gives none. None too when no line holds facts.
std::optional<Entry> parse_mlst_reply(const std::vector<std::string>& lines, std::string_view dir,
                                      std::string_view name);

namespace detail {

// parse_listing with the current time given (Unix seconds), which decides the year of Unix
// lines that carry a time of day instead of a year.
std::vector<Entry> parse_listing_at(const std::vector<std::string>& lines, std::string_view dir, bool machine,
                                    std::int64_t now_unix);

// True for a name that may stand for a child of the listed folder.
bool is_safe_name(std::string_view name);

}  // namespace detail

}  // namespace jyr_core::fs::ftp
