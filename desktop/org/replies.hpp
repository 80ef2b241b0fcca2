#pragma once

// Readers of what the organisation server answers: the outcome of a reply (its JSON and the error
// its status maps to), and the members that the sign-in, the sites refresh and the credentials
// read. The server is outside input: every reader takes any value, and a member of the wrong JSON
// type counts as absent. No state, no I/O (the fuzz target links this file alone).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/records/profile.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::Json;

// The member's access to an organisation site.
enum class AccessLevel { Read = 0, Upload = 1, Full = 2 };

// "read", "upload" or "full" (the wire form; access.hpp has the wording of messages).
std::string_view level_wire_text(AccessLevel level);

// What one reply of the REST interface comes to.
struct ReplyOutcome {
  // The body as JSON; null for an empty body, one that is not JSON, or one too long to read.
  Json body;
  // The mapped failure of a status of 300 or more.
  std::optional<jyr_core::CoreError> error;
  // Set when the reply ends the session (a blocked account, or 401 to a request with a token).
  std::optional<std::string> lock_reason;
};
// The outcome of a reply of `status` whose body text was `text` (none: it could not be read),
// to a request that carried a token or not; texts taken from the body have the token masked.
//   {"code":"BLOCKED"}        lock, Auth with the reason
//   400                       Invalid
//   401 with a token          lock, Auth
//   401 without, 403          Permission
//   404                       NotFound
//   any other status >= 300   Connection "the organisation server answered {status}: {message}"
ReplyOutcome read_reply(int status, const std::optional<std::string>& text, const std::optional<std::string>& token);

// The body's "message" when it is a text, else the default.
std::string error_message(const Json& body, std::string_view fallback);
// The text with every occurrence of the token replaced by "***" (nothing to do without a token).
std::string mask_token(std::string_view text, const std::optional<std::string>& token);

// The department name of a /me answer: department.name, else "Department".
std::string department_name(const Json& me);
// The profile and level of one element of /sites.
std::pair<jyr_core::Profile, AccessLevel> site_profile(const Json& site, const std::string& department);
// The profile of one element of /remote, or none for an element without a text id.
std::optional<jyr_core::Profile> device_profile(const Json& device);
// The level named by the last word of a managed profile's notes ("upload", "full", else read).
AccessLevel level_from_notes(const std::optional<std::string>& notes);
// The level of a credentials answer's "level", none for anything but "read", "upload", "full".
std::optional<AccessLevel> level_of_answer(const Json& answer);

// The server's device-start answer with "url" made absolute: the server gives a path on its own
// address; anything else (another host, a path without its leading "/") is refused with Protocol,
// so the browser is only ever sent to the organisation server.
jyr_core::Result<Json> device_start_answer(const std::string& server, Json answer);
// The status of a device-poll answer: its "status" text, else "expired".
std::string device_poll_status(const Json& answer);

}  // namespace jyr_transfer_lib::org
