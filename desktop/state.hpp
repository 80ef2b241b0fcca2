#pragma once

#include <memory>

namespace jyr_core {
class Secrets;
namespace store {
class Store;
}
}  // namespace jyr_core

namespace jyr_transfer_lib {

// The application state that command handlers look up.
struct AppState {
  std::shared_ptr<jyr_core::store::Store> store;
  std::shared_ptr<jyr_core::Secrets> secrets;
};

}  // namespace jyr_transfer_lib
