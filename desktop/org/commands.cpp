/*
 * Binds the names of the organisation commands to their handlers in the registry of the app. The
 * handlers are registered as plain function pointers, so what they work on reaches them as
 * arguments at each call.
 */
#include "desktop/org/commands.hpp"

#include "desktop/app_handle.hpp"
#include "desktop/org/messages.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/server.hpp"
#include "desktop/org/session.hpp"
#include "desktop/org/signin.hpp"
#include "desktop/org/sites.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

namespace {

// Adapts status, which takes the organisation state, to a handler that is given the whole
// AppState.
jyr_core::Result<Json> org_status(AppState& state) { return status(*state.org); }

}  // namespace

void register_org_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("org_status", &org_status);
  r.add("org_set_server", &org_set_server);
  r.add("org_device_start", &org_device_start);
  r.add("org_device_poll", &org_device_poll);
  r.add("org_test_sign_in", &org_test_sign_in);
  r.add("org_password_sign_in", &org_password_sign_in);
  r.add("org_register", &org_register);
  r.add("org_sign_out", &org_sign_out);
  r.add("org_refresh", &org_refresh);
  r.add("org_messages", &org_messages);
  r.add("org_send_message", &org_send_message);
  r.add("org_mark_read", &org_mark_read);
  r.add("org_last_changes", &org_last_changes);
}

}  // namespace jyr_transfer_lib::org
