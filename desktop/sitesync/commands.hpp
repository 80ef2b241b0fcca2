#pragma once

// The site-sync commands of the settings screen's "Sync sites between devices" section.

#include <string>

#include "core/error.hpp"
#include "desktop/sitesync/sitesync.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::sitesync {

// `site_sync_has_passphrase`: whether the keychain holds the sync passphrase ("site-sync").
jyr_core::Result<jyr_core::Json> site_sync_has_passphrase(AppState& state);
// `site_sync_set_passphrase`: stores it in the keychain as given, replacing an earlier one; Invalid
// "the sync passphrase needs at least 8 characters" for fewer characters. The file on the site is
// not sealed again: the next pass opens it with the new passphrase.
jyr_core::Result<void> site_sync_set_passphrase(AppState& state, std::string passphrase);
// `site_sync_now`: one pass (waiting for one under way), then "sites-changed" whatever it changed.
jyr_core::Result<SiteSyncSummary> site_sync_now(AppState& state);

void register_site_sync_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::sitesync
