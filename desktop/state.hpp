#pragma once

#include <memory>

#include "core/secrets.hpp"
#include "core/store/store.hpp"

namespace jyr_core::log {
class LogStore;
}
namespace jyr_core::engine {
class Engine;
}

namespace jyr_transfer_lib {

namespace org {
struct OrgState;
}

// The application state that command handlers look up: the long-lived services built once by
// the setup sequence and shared for the life of the process.
struct AppState {
  std::shared_ptr<jyr_core::store::Store> store;
  std::shared_ptr<jyr_core::Secrets> secrets;
  std::shared_ptr<jyr_core::engine::Engine> engine;
  std::shared_ptr<jyr_core::log::LogStore> logs;
  std::shared_ptr<org::OrgState> org;
};

}  // namespace jyr_transfer_lib
