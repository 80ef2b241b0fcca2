#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/runtime/task.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/platform/managed.hpp"

namespace jyr_core::log {
class LogStore;
}
namespace jyr_core::engine {
class ProfileConnector;
}

namespace jyr_transfer_lib {

namespace platform {
class Host;
}
namespace prompter {
class PendingPrompts;
class AppPrompter;
}  // namespace prompter
namespace org {
struct OrgState;
}
namespace logging {
class LogForwarder;
}
struct AppState;

// The running application as command handlers and background tasks see it: the host, the
// command registry and the managed states. AppState is registered by the setup sequence once
// every service it holds is ready; it is null before.
class AppHandle {
 public:
  AppHandle(platform::Host& host, std::shared_ptr<jyr_core::log::LogStore> logs);
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  platform::Host& host() { return host_; }
  const std::shared_ptr<jyr_core::log::LogStore>& logs() const { return logs_; }
  commands::Registry& registry() { return registry_; }
  // The managed states other than AppState and the prompter, one per type.
  platform::ManagedStates& managed() { return managed_; }
  const platform::ManagedStates& managed() const { return managed_; }

  std::shared_ptr<AppState> state() const;
  // Registers the state once and points its `app` at this handle; a second registration is dropped.
  void set_state(std::shared_ptr<AppState> state);
  // Stops the transfer engine of the state, if there is one, and gives its stopped workers up to
  // 10 s to put their jobs back in the queue.
  void stop_engine();

  std::shared_ptr<prompter::PendingPrompts> prompts() const;
  std::shared_ptr<prompter::AppPrompter> prompter() const;
  void set_prompter(std::shared_ptr<prompter::AppPrompter> p);

  // Runs a command call: the one entry point for the page's calls. `inv.args` is the argument
  // object's JSON text as the page sent it. Unknown names are rejected with "Command {} not found".
  void invoke(commands::Invocation inv);

  // The connector the setup gives the engine; a harness sets its own before the setup runs.
  // Without one the engine cannot reach sites.
  void set_site_connector(std::shared_ptr<jyr_core::engine::ProfileConnector> c);
  std::shared_ptr<jyr_core::engine::ProfileConnector> site_connector() const;

  // A background task that uses the application. When the application goes, the engine is
  // shut down first (which ends these tasks), then they are joined.
  void keep_task(jyr_core::runtime::TaskHandle task);

  // Keeps the forwarder of log events alive with the application.
  void set_log_forwarder(std::shared_ptr<logging::LogForwarder> f);
  const std::shared_ptr<logging::LogForwarder>& log_forwarder() const { return forwarder_; }

 private:
  platform::Host& host_;
  std::shared_ptr<jyr_core::log::LogStore> logs_;
  commands::Registry registry_;
  platform::ManagedStates managed_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<prompter::AppPrompter> prompter_;
  std::shared_ptr<logging::LogForwarder> forwarder_;
  std::shared_ptr<jyr_core::engine::ProfileConnector> site_connector_;
  std::vector<jyr_core::runtime::TaskHandle> tasks_;
};

}  // namespace jyr_transfer_lib
