#pragma once

// The other ways in besides the password: a device code confirmed in the browser, a direct sign-in
// with an identity-service user id, and a self-registration that an administrator approves.

#include <string>

#include "core/error.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::org {

jyr_core::Result<Json> org_device_start(AppState& state);
jyr_core::Result<Json> org_device_poll(AppState& state, std::string code);
jyr_core::Result<void> org_test_sign_in(AppState& state, std::string tulvex_id);
jyr_core::Result<Json> org_register(AppState& state, std::string name, std::string email, std::string password);

}  // namespace jyr_transfer_lib::org
