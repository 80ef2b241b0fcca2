#pragma once

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::org {

// Registers the organisation commands (org_status, the sign-in flows, org_refresh,
// org_set_server, the messages and last changes).
void register_org_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::org
