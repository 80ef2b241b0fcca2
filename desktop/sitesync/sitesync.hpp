#pragma once

// Site sync: keeps the site list of the user's computers equal through one sealed file on one of
// the user's own sites (the settings' "siteSync": the site, the file's path, whether passwords
// travel too). A pass downloads and opens the file, merges it with this computer's profiles and
// deletions, stores the outcome here and writes the new file back in place of the old one.
//
//   auto summary = sitesync::run(state);          // one pass, on the caller's thread
//   sitesync::start_background_task(app);         // at start-up: a pass soon after, then every 15 min
//
// What a pass guarantees:
// - One pass at a time in the process: a second one (the timer, "Sync now" from any window)
//   waits for the running one; the background task skips its turn instead.
// - The profiles saved and deleted here are stored in one transaction: all of the merge or none.
// - The file is replaced through a temporary name of the pass's own; a failed upload or rename
//   leaves the previous file in place (a backend that cannot replace a file in one rename gets it
//   moved aside first and moved back on a failure).
// - Profiles of an organisation ("org:") and the user's computers ("device:") never travel:
//   neither they nor their deletions enter the file, and the file cannot add or delete them here.
// - Secrets from the file reach the keychain only after the merge is stored here and the new
//   file is in place; "lastSync" is then written into settings read afresh, so that a change the
//   user made meanwhile stays.

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::sitesync {

inline constexpr const char* kTarget = "jyr_transfer_lib::sitesync";

// What a pass did: profiles written here from the file, profiles deleted here, profiles in the
// new file. JSON {"added_or_updated", "removed", "total"}.
struct SiteSyncSummary {
  std::uint64_t added_or_updated = 0;
  std::uint64_t removed = 0;
  std::uint64_t total = 0;

  friend bool operator==(const SiteSyncSummary&, const SiteSyncSummary&) = default;
};

// One pass. Invalid "site sync is not set up" without a "siteSync", Invalid "enter the sync
// passphrase first" without a stored passphrase; otherwise the failing step's error as it came
// (keychain, database, connection, file system, opening and sealing of the file).
jyr_core::Result<SiteSyncSummary> run(AppState& state);

// The background task: the first check Timings::site_sync_first after start, then one every
// Timings::site_sync_every after the end of the previous one, until the engine shuts down. A check
// that finds site sync off or no passphrase does nothing; a pass that changed something here sends
// "sites-changed"; a failure is logged at WARN as "site sync: {}".
void start_background_task(AppHandle& app);

// One check of the background task.
void background_check(AppHandle& app);

namespace detail {

// Puts the sealed bytes on the site in place of the file at `path` (the pass's last step on the
// site): uploaded whole to "{path}.{pass id}.jyrpart", checked by its size, then renamed over the
// file; where the backend refuses a rename onto an existing file, the old one is first moved
// aside to "{path}.{pass id}.jyrold" and moved back when the new one cannot take its place. On a
// failure the temporary file is removed and the previous file stays under `path`.
jyr_core::Result<void> replace_file(jyr_core::fs::FileSystem& fs, const std::string& path,
                                    std::span<const std::uint8_t> sealed);

}  // namespace detail

}  // namespace jyr_transfer_lib::sitesync

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::sitesync::SiteSyncSummary> {
  static constexpr std::string_view name = "SiteSyncSummary";
  static constexpr auto fields = std::tuple{
      field("added_or_updated", &jyr_transfer_lib::sitesync::SiteSyncSummary::added_or_updated),
      field("removed", &jyr_transfer_lib::sitesync::SiteSyncSummary::removed),
      field("total", &jyr_transfer_lib::sitesync::SiteSyncSummary::total),
  };
};
