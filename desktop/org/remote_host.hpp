#pragma once

// The remote-access host: this computer serves its shared folders to the user's other computers
// through the organisation server. The reconcile task compares what the settings and the sign-in
// want with the running host and starts, restarts or stops the host task; the host task runs one
// session after another with back-off; one process-wide status tells the page how it goes (the
// `remote-access` event and the `remote_access_status` command).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/cancel.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/timings.hpp"
#include "core/share.hpp"

namespace jyr_transfer_lib {
class AppHandle;
namespace org {
struct OrgState;
}
}  // namespace jyr_transfer_lib

namespace jyr_transfer_lib::remote_host {

// The log target of the remote-access host.
inline constexpr const char* kLogTarget = "jyr_transfer_lib::remote_host";

// The process-wide wake-up of the reconcile loop: raised after every saved settings change and on
// sign-in, sign-out and lock-out. Raising never blocks; raises while nobody waits are kept as one.
jyr_core::runtime::Notify& reconcile_wakeup();

struct RemoteAccessStatus {
  enum class State { Off, Connecting, On, Problem };
  State state = State::Off;
  std::string text;         // Off: the reason; Problem: the message
  std::size_t folders = 0;  // On

  static RemoteAccessStatus off(std::string reason) { return {State::Off, std::move(reason), 0}; }
  static RemoteAccessStatus connecting() { return {State::Connecting, {}, 0}; }
  static RemoteAccessStatus on(std::size_t folders) { return {State::On, {}, folders}; }
  static RemoteAccessStatus problem(std::string message) { return {State::Problem, std::move(message), 0}; }
  friend bool operator==(const RemoteAccessStatus&, const RemoteAccessStatus&) = default;
};

// {"state":"off","reason":..}, {"state":"connecting"}, {"state":"on","folders":..},
// {"state":"problem","message":..}.
nlohmann::ordered_json serialize_remote_access_status(const RemoteAccessStatus& s);

// The current status (off, "Remote access is off." at start).
RemoteAccessStatus current_status();
// Replaces the status; when it changed, sends `remote-access` to the page (through the
// application stored in `org`, nothing when none is).
void set_status(org::OrgState& org, const RemoteAccessStatus& s);

// What a host runs with.
struct HostSetup {
  std::string server_url;
  std::string token;
  std::string name;
  std::string machine_id;
  std::vector<jyr_core::share::SharedFolder> folders;
  friend bool operator==(const HostSetup&, const HostSetup&) = default;
};

// The address of the host session: trailing "/" of the server address removed.
std::string host_address(const HostSetup& setup);

// The local address of the default route (a UDP socket connected, nothing sent), or none.
std::optional<std::string> local_address();

// The machine id kept in `dir`/machine-id (a new version 4 UUID when missing or blank).
std::string machine_id(const std::optional<std::string>& dir);

// One host session until it ends: none when cancelled or the server ended it, else the text.
std::optional<std::string> run_session(org::OrgState& org, const HostSetup& setup,
                                       const jyr_core::runtime::CancelToken& token);

// The wait after a session that lasted `lasted` and ended with `message`: the back-off (reset
// first after a long session), or the waits after a switch-off and a network change. `backoff`
// doubles up to its longest for the next time.
std::chrono::milliseconds next_wait(std::chrono::milliseconds& backoff, std::chrono::steady_clock::duration lasted,
                                    std::string_view message, const jyr_core::runtime::Timings& t);

// Sessions one after another with back-off until `token` is cancelled.
void supervise(const std::shared_ptr<org::OrgState>& org, const HostSetup& setup,
               const jyr_core::runtime::CancelToken& token);

// The reconcile loop, until the organisation state's stop token is cancelled (the application
// goes). Started by the setup, last of the background tasks.
void reconcile(AppHandle& app, const std::shared_ptr<org::OrgState>& org);

}  // namespace jyr_transfer_lib::remote_host
