#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/fs/fs.hpp"

// Safe Net: the previous contents of a site's files and folders, kept by moving them (on the
// same site, through its own FileSystem) into a versions folder that mirrors the site's tree,
// under the name "{former name}~{unix seconds}~{reason}". Nothing is ever copied or read.
namespace jyr_core::fs::versions {

// Why an item was kept; its text is the last part of the kept copy's name.
enum class Reason { Overwritten, Deleted };

// "overwritten" or "deleted".
std::string_view reason_text(Reason reason);

// The name of a kept copy: "{name}~{seconds}~{reason}".
std::string copy_name(std::string_view name, std::int64_t seconds, Reason reason);

// The parts of a kept copy's name.
struct CopyName {
  std::string name;  // the former name (may itself hold '~')
  std::int64_t at = 0;
  Reason reason = Reason::Deleted;

  friend bool operator==(const CopyName&, const CopyName&) = default;
};

// A signed 64-bit decimal, as kept copies' names write their time: one optional '+' or '-', at
// least one digit, nothing else, no overflow.
std::optional<std::int64_t> parse_seconds(std::string_view text);

// Splits a kept copy's name from the right; none when its last two parts are not a signed
// decimal count of seconds and "overwritten" or "deleted", or the former name is empty.
std::optional<CopyName> parse_copy_name(std::string_view name);

// The part of `path` below `root` (leading '/' removed); none when the path is not below it or
// is the root itself. An empty root takes every path (the answer may then be empty).
std::optional<std::string> relative_to(std::string_view root, std::string_view path);

// One kept copy found on a site.
struct KeptCopy {
  std::string path;      // full path of the kept copy
  std::string original;  // where it came from
  std::string name;      // the former name
  std::string action;    // "overwritten" or "deleted"
  std::int64_t at = 0;   // Unix seconds from the copy's name
  bool is_dir = false;
  std::uint64_t size = 0;

  // {"path", "original", "name", "action", "at", "is_dir", "size"} in that order.
  Json serialize() const;

  friend bool operator==(const KeptCopy&, const KeptCopy&) = default;
};

// A JSON array of kept copies.
Json serialize_kept(const std::vector<KeptCopy>& copies);

// The current wall-clock time in Unix seconds.
using WallClock = std::function<std::int64_t()>;
std::int64_t unix_now();

// Copies listed by list_all: the walk stops once more than this many are collected.
inline constexpr std::size_t kListAllLimit = 5000;

// The Safe Net of one site. Holds only texts, a number and the clock; every operation is one
// call after another on the site's backend, with no lock of its own.
class Versions {
 public:
  // root: the site's start folder (trailing '/' removed, so "/" becomes ""). folder: the
  // versions folder (trailing '/' removed); when absent or only slashes, ".jyr-versions"
  // joined below the root ("/" for an empty root). Uses only the backend's join.
  static Versions create(const FileSystem& fs, std::string_view root, std::optional<std::string_view> folder,
                         std::uint32_t keep_days, WallClock now = unix_now);

  const std::string& root() const { return root_; }
  const std::string& folder() const { return folder_; }
  std::uint32_t keep_days() const { return keep_days_; }

  // Moves the item at `path` into the versions folder; answers the kept copy's path.
  // Path "{} is outside the site's start folder" / "that is already in the versions folder".
  Result<std::string> keep(FileSystem& fs, std::string_view path, Reason reason) const;

  // Moves a kept copy back to where it came from (or next to it as "{stem} (restored N){ext}"
  // when a folder or other non-file is in the way; a file in the way is kept as overwritten
  // first). Answers where it went. Path "not a saved version".
  Result<std::string> restore(FileSystem& fs, std::string_view path) const;

  // The copies kept from one folder of the site, newest first (equal times by name).
  Result<std::vector<KeptCopy>> list_dir(FileSystem& fs, std::string_view dir) const;

  // The copies of the whole site, newest first (equal times by original).
  Result<std::vector<KeptCopy>> list_all(FileSystem& fs) const;

  // Removes copies older than keep_days days (none when keep_days is 0); answers how many.
  Result<std::uint64_t> tidy(FileSystem& fs) const;

 private:
  Versions(std::string root, std::string folder, std::uint32_t keep_days, WallClock now)
      : root_(std::move(root)), folder_(std::move(folder)), keep_days_(keep_days), now_(std::move(now)) {}

  bool in_versions_folder(std::string_view path) const;

  std::string root_;
  std::string folder_;
  std::uint32_t keep_days_ = 0;
  WallClock now_;
};

}  // namespace jyr_core::fs::versions
