#include "desktop/ai/commands.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/commands/known_hosts.hpp"
#include "desktop/commands/profiles.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/commands/queue.hpp"
#include "desktop/sync/schedule_commands.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/commands/shell.hpp"
#include "desktop/org/commands.hpp"
#include "desktop/sync/sync_commands.hpp"
#include "desktop/safenet/safenet.hpp"
#include "desktop/search/search.hpp"
#include "desktop/sitesync/commands.hpp"
#include "desktop/terminal/terminal.hpp"
#include "desktop/updates/updates.hpp"
#include "desktop/media/media.hpp"
#include "desktop/editor/editor.hpp"

namespace jyr_transfer_lib {

// How a subsystem adds its commands:
//
//   // desktop/commands/queue.hpp / queue.cpp
//   Result<Json> queue_pause(AppState& state, std::string id);          // one handler per command
//   Result<Json> queue_set_priority(AppState& state, std::string id, std::int32_t priority);
//
//   void register_queue_commands(AppHandle& app) {
//     auto& r = app.registry();
//     r.add("queue_pause", &queue_pause);
//     r.add("queue_set_priority", &queue_set_priority);
//   }
//
// and one line below: `commands::register_queue_commands(app);`.
//
// A handler takes the application state and its arguments in the order of the command's keys in
// desktop/commands/manifest.json, already read from the call's argument text by the registry with
// the strict reader: std::string, bool, integers, double, described records, enumerations and
// tagged unions, std::vector / std::map of them, std::optional<T> for a key that may be missing
// or null, Json for a value of any shape. It returns Result<Json>, Result<Record> (written by its
// to_json() or its JSON description) or Result<void> (null). A handler that needs the window
// framework (events to the page, dialogs, the opener, notifications) reaches it through
// `state.app->host()`; services of its own go into AppState as shared_ptr members, created in
// setup_app. Paths are refused with the path helpers' error when they hold a NUL (a NUL would cut
// them short at the system call) before the handler runs: an argument whose key the manifest
// lists under "pathArgs", and every member of a record argument declared with json::path_field.
// A handler that reads a Json argument into a record itself checks it with check_arg_paths
// (desktop/commands/args.hpp). A handler whose signature does not match the manifest stops the
// program at start.
void register_commands(AppHandle& app) {
  commands::register_shell_commands(app);
  commands::register_profile_commands(app);
  commands::register_settings_commands(app);
  commands::register_known_host_commands(app);
  commands::register_session_commands(app);
  commands::register_queue_commands(app);
  commands::register_sync_commands(app);
  commands::register_file_commands(app);
  search::register_search_commands(app);
  commands::register_schedule_commands(app);
  updates::register_update_commands(app);
  org::register_org_commands(app);
  media::register_media(app);
  editor::register_editor(app);
  ai::register_ai_commands(app);
  terminal::register_terminal_commands(app);
  sitesync::register_site_sync_commands(app);
  safenet::register_safe_net_commands(app);
}

}  // namespace jyr_transfer_lib
