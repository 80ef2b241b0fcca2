#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/settings.hpp"
#include "core/store/store.hpp"
#include "desktop/state.hpp"
#include "desktop/sync/watch.hpp"
#include "tests/support/temp_dir.hpp"

namespace jyr_test {

// An application state over a database in a temporary folder, with the folder-watcher service
// replaced, for the length of the test, by one that hands each restart's rules to
// watchers_restarted().
class StoredStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<jyr_transfer_lib::AppState>();
    state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    jyr_transfer_lib::watch::install_watcher_service(
        [this](const jyr_transfer_lib::AppHandle&, const std::vector<jyr_core::WatchRule>& rules) {
          watchers_restarted(rules);
        });
  }

  void TearDown() override { jyr_transfer_lib::watch::install_watcher_service(nullptr); }

  virtual void watchers_restarted(const std::vector<jyr_core::WatchRule>& rules) = 0;

  TempDir dir_;
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
};

}  // namespace jyr_test
