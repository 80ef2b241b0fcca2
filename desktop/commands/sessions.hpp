#pragma once

// The session commands (connect, disconnect, test_connection) and the operations through which
// the remote file commands reach a session: its backend (reconnected when it died), the
// organisation access check of its site, and its site's Safe Net.

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/versions.hpp"
#include "core/records/profile.hpp"
#include "desktop/org/state.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// `connect`: {"session_id", "home", "label"} of a new session of the profile. A typed secret is
// held for this run, and goes to the keychain (remember, login mode not ask) only once a login
// with it has succeeded.
Result<Json> connect(AppState& state, std::string profile_id, std::optional<std::string> secret,
                     std::optional<bool> remember);
// `disconnect`: removes the session and closes its backend (waiting at most
// timings().session_close_limit); null, also for an unknown id.
Result<Json> disconnect(AppState& state, std::string session_id);
// `test_connection`: connects the given (maybe unsaved) profile, lists its home folder and
// closes it again: "Connected to {label} in {ms} ms. {home} lists {n} entries." Organisation
// sites are refused; a given secret serves this test only.
Result<Json> test_connection(AppState& state, Json profile, std::optional<std::string> secret);

// The session's backend, reconnected first when it is no longer alive and has a profile.
// Unknown id: Connection "this session is no longer connected".
Result<std::shared_ptr<jyr_core::fs::FileSystem>> session_fs(AppState& state, const std::string& session_id);
// The session's profile id after the organisation access check for `needed`; none for an unknown
// session or one without a profile.
Result<std::optional<std::string>> session_access_guard(AppState& state, const std::string& session_id,
                                                        org::AccessLevel needed);
// The folder a new connection of the profile starts in: its stored remote folder in normal form when
// it holds more than white space, else the backend's home.
Result<std::string> start_folder(jyr_core::fs::FileSystem& fs, const jyr_core::Profile& profile);
// The Safe Net of a site: rooted at the profile's remote folder as stored when it is not blank, else
// at `home`, with the profile's versions folder and days.
jyr_core::fs::versions::Versions site_versions(const jyr_core::fs::FileSystem& fs, const jyr_core::Profile& profile,
                                               const std::string& home);
// The versions folder in normal form. One that is the site's root would take in the whole site
// (every delete would go for good, a purge could remove anything): Invalid.
Result<std::string> normal_versions_folder(const jyr_core::fs::versions::Versions& versions);
// The Safe Net of the session's site; none whenever it keeps no versions or cannot be read.
std::optional<jyr_core::fs::versions::Versions> session_versions(AppState& state, const std::string& session_id);

// The Safe Net tidy-up of one connect: removes the copies older than the site keeps them, logs
// what it did (DEBUG "safety net: tidy-up skipped: {}" after an error, INFO "safety net: removed
// {n} old copies on {label}" when it removed any).
void tidy_versions_task(jyr_core::fs::versions::Versions versions, std::shared_ptr<jyr_core::fs::FileSystem> fs);

void register_session_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
