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

namespace jyr_transfer_lib {

namespace org {
struct OrgState;
}
class SessionRegistry;

// The application state that command handlers look up: the long-lived services built once by
// the setup sequence and shared for the life of the process.
struct AppState {
  std::shared_ptr<jyr_core::store::Store> store;
  std::shared_ptr<jyr_core::Secrets> secrets;
  std::shared_ptr<jyr_core::log::LogStore> logs;
  std::shared_ptr<org::OrgState> org;
  // The connector's one context (store, secrets, login prompter, organisation provider).
  std::shared_ptr<jyr_core::connector::ConnectorContext> connector;
  // The open remote sessions of the file panes.
  std::shared_ptr<SessionRegistry> sessions;
};

}  // namespace jyr_transfer_lib
