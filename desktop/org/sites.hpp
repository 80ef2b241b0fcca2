#pragma once

// The organisation's department sites and the user's other computers as managed site profiles.
// A refresh reads GET /me, /sites, /remote and /ai, saves one profile per department site
// ("org:" + site id) and per other computer ("device:" + device id), deletes the managed profiles
// the server no longer lists, and publishes the levels, the user record, the site list and the AI
// list in the state, then sends the `sites` event.

#include <utility>

#include "core/error.hpp"
#include "core/records/profile.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::org {

jyr_core::Result<void> refresh_sites(OrgState& state, const jyr_core::store::Store& store);

// Command.
jyr_core::Result<void> org_refresh(AppState& state);

}  // namespace jyr_transfer_lib::org
