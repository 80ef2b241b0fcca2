#pragma once

#include <memory>

#include "core/log/store.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/headless_host.hpp"
#include "desktop/state.hpp"

namespace jyr_test {

// An application handle over a headless host with a given state, for handler and service tests.
struct TestApp {
  explicit TestApp(std::shared_ptr<jyr_transfer_lib::AppState> state = nullptr) {
    if (state) app.set_state(std::move(state));
  }

  jyr_transfer_lib::platform::HeadlessHost host;
  std::shared_ptr<jyr_core::log::LogStore> logs = std::make_shared<jyr_core::log::LogStore>();
  jyr_transfer_lib::AppHandle app{host, logs};
};

}  // namespace jyr_test
