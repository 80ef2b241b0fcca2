#pragma once

// The organisation server's address: normalised as typed ("https://" in front when there is no
// scheme, no trailing "/"), plain http only to localhost, 127.0.0.1 and 10.0.2.2.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::org {

// The address of a typed text: none for a text that is empty once blanks and trailing "/" go;
// Invalid "the organisation server must use https://" for plain http to any other host.
jyr_core::Result<std::optional<std::string>> normalize_server_address(std::string_view text);

// Command: chooses the server (its configuration proves it is one) or clears the choice. Setting
// another address while signed in ends the session with the old server first.
jyr_core::Result<Json> org_set_server(AppState& state, std::string url);

}  // namespace jyr_transfer_lib::org
