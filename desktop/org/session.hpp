#pragma once

// Sessions with the organisation server: turning a sign-in answer into a stored session, the
// session's background tasks, signing out, and the name this computer gives the server.
//
//   auto answer = org_request(org, "POST", "/auth/password", body);
//   if (answer) ok = org::store_session(org, store, secrets, *answer);   // token kept, sites refreshed

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::org {

// The platform text that sign-in requests carry.
inline constexpr std::string_view kPlatform = "linux";

// Keeps the session of a sign-in answer ({"token": text, "device": {"id": text}}): the token in
// the keychain under "org:session" and in the state, then the sites refresh, the background tasks
// and the session event. No token: Protocol "the server sent no session token", nothing changed;
// a keychain failure is returned with nothing else changed; a failed refresh is returned with the
// token kept.
jyr_core::Result<void> store_session(OrgState& state, const jyr_core::store::Store& store, jyr_core::Secrets& secrets,
                                     const Json& answer);

// Starts the session's background tasks under a new token, stopping those of an earlier session.
// Does nothing while no application is stored.
void start_tasks(OrgState& state);

// Asks the server to end the session (whatever it answers), forgets it locally and sends the
// session event. Never fails.
void logout(OrgState& state, const jyr_core::store::Store& store, jyr_core::Secrets& secrets);

// Where the computer's name comes from, in order of preference.
struct NameSources {
  std::optional<std::string> pretty_hostname;  // PRETTY_HOSTNAME of /etc/machine-info
  std::optional<std::string> computername;     // $COMPUTERNAME
  std::optional<std::string> hostname_env;     // $HOSTNAME
  std::optional<std::string> hostname;         // gethostname()
};
// The sources of this computer.
NameSources system_name_sources();
// "{name} (Linux)" from the first source that is set ("Linux" for an empty name or an IP address;
// trailing ".local" of the host name dropped, typographic apostrophes made plain).
std::string device_name(const NameSources& sources);
std::string device_name();

// Commands.
jyr_core::Result<void> org_password_sign_in(AppState& state, std::string email, std::string password);
jyr_core::Result<void> org_sign_out(AppState& state);

}  // namespace jyr_transfer_lib::org
