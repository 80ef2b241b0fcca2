#pragma once

// The sign-in restore at start: a background task that brings back the organisation session of
// the last run from the keychain.

#include <memory>

#include "desktop/org/state.hpp"

namespace jyr_transfer_lib::org {

// Stores the application in the state (from now on locks, events and background tasks act), sets
// the server address from the settings (refused, and none, when it breaks the https rule), and
// with a stored token fetches the configuration and refreshes the sites. Offline, the levels come
// back from the managed profiles' notes; a refused token leaves one warning and no tasks.
void restore_at_start(const std::shared_ptr<OrgState>& state, AppHandle& app);

}  // namespace jyr_transfer_lib::org
