#pragma once

#include <memory>

#include "core/secrets.hpp"
#include "core/store/store.hpp"

namespace jyr_transfer_lib {

// The application state that command handlers look up.
struct AppState {
  std::shared_ptr<jyr_core::store::Store> store;
  std::shared_ptr<jyr_core::Secrets> secrets;
};

}  // namespace jyr_transfer_lib
