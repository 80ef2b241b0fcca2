#pragma once

#include <memory>

#include "core/secrets.hpp"
#include "core/store/store.hpp"

namespace jyr_core::log {
class LogStore;
}
namespace jyr_core::connector {
struct ConnectorContext;
}
namespace jyr_core::engine {
class Engine;
}

namespace jyr_transfer_lib {

class AppHandle;
namespace org {
struct OrgState;
}
namespace platform {
class Trash;
}
class SessionRegistry;

// The application state that command handlers receive: the long-lived services built once by
// the setup sequence and shared for the life of the process.
struct AppState {
  // The running application, set when the state is registered with it (AppHandle::set_state) and
  // alive as long as the state is in use. Handlers reach the window framework through it:
  // `state.app->host()` sends events to the page (`emit`), opens dialogs, opens URLs and shows
  // notifications; `state.app->prompter()` asks for logins.
  AppHandle* app = nullptr;
  std::shared_ptr<jyr_core::store::Store> store;
  std::shared_ptr<jyr_core::Secrets> secrets;
  std::shared_ptr<jyr_core::engine::Engine> engine;
  std::shared_ptr<jyr_core::log::LogStore> logs;
  std::shared_ptr<org::OrgState> org;
  // The connector's one context (store, secrets, login prompter, organisation provider).
  std::shared_ptr<jyr_core::connector::ConnectorContext> connector;
  // The open remote sessions of the file panes.
  std::shared_ptr<SessionRegistry> sessions;
  // The user's trash, for local deletes that can be undone.
  std::shared_ptr<platform::Trash> trash;
};

}  // namespace jyr_transfer_lib
