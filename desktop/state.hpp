#pragma once

#include <memory>

namespace jyr_core {
class Store;
class Secrets;
}  // namespace jyr_core

namespace jyr_transfer_lib {

// The application state that command handlers look up.
struct AppState {
  std::shared_ptr<jyr_core::Store> store;
  std::shared_ptr<jyr_core::Secrets> secrets;
};

}  // namespace jyr_transfer_lib
