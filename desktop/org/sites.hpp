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

// The department name of a /me answer: department.name, else "Department".
std::string department_name(const Json& me);
// The profile and level of one element of /sites (wrongly typed keys count as absent).
std::pair<jyr_core::Profile, AccessLevel> site_profile(const Json& site, const std::string& department);
// The profile of one element of /remote, or none for an element without a text id.
std::optional<jyr_core::Profile> device_profile(const Json& device);
// The level named by the last word of a managed profile's notes ("upload", "full", else read).
AccessLevel level_from_notes(const std::optional<std::string>& notes);

jyr_core::Result<void> refresh_sites(OrgState& state, const jyr_core::store::Store& store);

// Command.
jyr_core::Result<void> org_refresh(AppState& state);

}  // namespace jyr_transfer_lib::org
