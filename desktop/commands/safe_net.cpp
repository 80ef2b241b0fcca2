// The Safe Net commands of an open session's site: its kept copies, restore and purge.
#include <date/date.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/versions.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/commands/files_detail.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/safenet/safenet.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using namespace detail;
namespace paths = jyr_core::paths;

using safenet::kept_copy_path;

// Answers from the session and its stored profile. An unknown session, one without a profile, an
// unreadable profile or a site with zero days of keeping all give false, not an error.
Result<Json> remote_has_versions(AppState& state, std::string session_id) {
  return Json(session_versions(state, session_id).has_value());
}

// The versions are looked up first, so a site that keeps none gets an empty list and no reconnect
// is attempted for it.
Result<Json> remote_versions(AppState& state, std::string session_id, std::string dir) {
  auto versions = session_versions(state, session_id);
  if (!versions) return Json::array();
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto copies = versions->list_dir(**fs, dir);
  if (!copies) return jyr_core::fail(copies.error());
  return jyr_core::fs::versions::serialize_kept(*copies);
}

Result<Json> remote_restore(AppState& state, std::string session_id, std::string path) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Upload);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  // No folder is asked for, as nothing here compares paths with it; remote_purge_version does need
  // it.
  auto versions = usable_versions(state, session_id, nullptr);
  if (!versions) return jyr_core::fail(versions.error());
  // The outer result carries errors, the inner value says whether copies are kept at all; both
  // need checking before use.
  if (!*versions) return jyr_core::fail(CoreError::invalid("this site does not keep versions"));
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto copy = kept_copy_path(path);
  if (!copy) return jyr_core::fail(copy.error());
  auto restored = (*versions)->restore(**fs, *copy);
  if (!restored) return jyr_core::fail(restored.error());
  JYR_INFO(kTarget, "safety net: restored {}", *restored);
  // The detail is read from the copy's path, not from the restored one, because the time of
  // keeping is part of the copy's name.
  record(state, *profile_id, "restore", *restored, restore_detail(path));
  return Json(*restored);
}

// Removes a kept copy with no way back, hence the Full level where a restore needs Upload.
Result<Json> remote_purge_version(AppState& state, std::string session_id, std::string path) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  std::string folder;
  auto versions = usable_versions(state, session_id, &folder);
  if (!versions) return jyr_core::fail(versions.error());
  if (!*versions) return jyr_core::fail(CoreError::invalid("this site does not keep versions"));
  auto copy = kept_copy_path(path);
  if (!copy) return jyr_core::fail(copy.error());
  // remove_all would take any path on the site, so this test confines the purge to the versions
  // folder. It relies on the folder that usable_versions filled in above.
  if (!at_or_below(*copy, folder)) return jyr_core::fail(CoreError::path("not a saved version"));
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  if (auto gone = (*fs)->remove_all(*copy); !gone) return jyr_core::fail(gone.error());
  JYR_INFO(kTarget, "safety net: permanently deleted {}", *copy);
  record(state, *profile_id, "purge", *copy, std::string("kept copy, for good"));
  return Json(nullptr);
}

// Takes the time from the text before the last '~', back to the '~' before it if there is one.
// "report~1700000000~x.txt" yields 1700000000 and so "from the safety net (kept 2023-11-14
// 22:13)". A name without '~', or without a readable number there, gets the plain text.
std::string restore_detail(std::string_view kept_copy_path) {
  std::string_view name = paths::file_name(kept_copy_path);
  auto last = name.rfind('~');
  if (last == std::string_view::npos) return "from the safety net";
  std::string_view left = name.substr(0, last);
  auto mid = left.rfind('~');
  // With a single '~', as in "1700000000~x.txt", everything before it is taken as the number.
  auto parsed = jyr_core::fs::versions::parse_seconds(mid == std::string_view::npos ? left : left.substr(mid + 1));
  if (!parsed) return "from the safety net";
  const std::int64_t seconds = *parsed;

  // The years 1 to 9999; beyond them the time text stays empty.
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  std::string when;
  if (seconds >= kFirst && seconds <= kLast) {
    date::sys_seconds t{std::chrono::seconds(seconds)};
    // sys_seconds counts in UTC, so the text shows UTC and not the user's local time; the seconds
    // are dropped.
    when = date::format("%Y-%m-%d %H:%M", t);
  }
  return fmt::format("from the safety net (kept {})", when);
}

}  // namespace jyr_transfer_lib::commands
