#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"
#include "desktop/updates/updater.hpp"

namespace jyr_transfer_lib {
class AppHandle;
struct AppState;
}  // namespace jyr_transfer_lib

// Self-update of the desktop program: a background loop looks for a newer version 20 s after
// start and then hourly, downloads it with progress, checks its signature and installs it at once,
// so that the next start runs it. Every change of state goes out as the event "update-status".
//
// UpdateStatus, a JSON object tagged by "state":
//   {"state":"off"}  {"state":"checking"}  {"state":"up_to_date","checked_at":N}
//   {"state":"downloading","version":V,"downloaded":N,"total":N|null}
//   {"state":"installed","version":V,"notes":T|null}  {"state":"failed","message":M,"checked_at":N}
namespace jyr_transfer_lib::updates {

// The build's own values: the manifest address and the maker's public key (set by CMake).
struct BuildValues {
  std::string endpoint;
  std::string public_key;
};
BuildValues built_in_values();

// The environment variables through which a test build points the updater at a server and key
// of the test.
inline constexpr const char* kTestEndpointVariable = "JYR_TEST_UPDATE_ENDPOINT";
inline constexpr const char* kTestPublicKeyVariable = "JYR_TEST_UPDATE_PUBLIC_KEY";

// The updater's configuration of this program: the build's own address and key. Only a test
// build (`test_build`) takes them from the variables above where those are set and not empty;
// every other build ignores the variables.
UpdateConfig build_config(const std::filesystem::path& data_dir, bool test_build = false);

struct Timings {
  std::chrono::milliseconds first_check{20'000};
  std::chrono::milliseconds interval{3'600'000};
  std::chrono::nanoseconds progress_step{500'000'000};  // a progress status only after strictly more
};

namespace desktop {

// The managed state of the updater.
struct Updates {
  explicit Updates(UpdateConfig c, Timings t = {}) : config(std::move(c)), timings(t) {}

  UpdateConfig config;
  Timings timings;
  std::mutex status_mu;
  nlohmann::ordered_json status = {{"state", "off"}};
  std::mutex pending_mu;
  std::optional<Downloaded> pending;
  std::atomic<bool> check_running{false};
  // Ends the check loop (it runs for the life of the program otherwise).
  jyr_core::runtime::CancelToken stop;
  // Set by update_restart: after the event loop ends the program starts again, with these arguments.
  std::atomic<bool> restart_requested{false};
  std::vector<std::string> argv;
};

}  // namespace desktop

// Runs one check to its end and answers the status it ended with (the current status when a
// check is running or an update waits for the restart).
nlohmann::ordered_json check_and_download_update(AppHandle& app);
// Installs the pending update, if any (after stopping the transfers when `shut_down`); true when
// one was installed.
bool install_pending(AppHandle& app, bool shut_down);
// Stores the status and sends it to every window as "update-status".
void set_status(AppHandle& app, nlohmann::ordered_json status);
// Spawns the check loop when the application has an updater (the desktop program).
void start_check_loop(AppHandle& app);
// What the program does once its event loop has ended: install what is pending, then start the
// new version when update_restart asked for it. Returns only when it does not restart.
void at_exit(AppHandle& app);

// The commands (all spawned, no arguments). update_restart without an update to install is
// rejected with the plain text "No update is ready to install.".
jyr_core::Result<nlohmann::ordered_json> update_status(AppState& state);
jyr_core::Result<nlohmann::ordered_json> update_check_now(AppState& state);
jyr_core::Result<nlohmann::ordered_json> update_restart(AppState& state);
void register_update_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::updates
