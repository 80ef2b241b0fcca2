#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "desktop/watch.hpp"
#include "tests/support/stored_state.hpp"
#include "tests/support/test_app.hpp"

using namespace jyr_core;
using jyr_transfer_lib::AppHandle;
namespace watch = jyr_transfer_lib::watch;

namespace {

struct Calls {
  int count = 0;
  std::vector<WatchRule> rules;
};

class RestartWatchers : public jyr_test::StoredStateTest {
 protected:
  void watchers_restarted(const std::vector<WatchRule>& rules) override {
    ++calls_.count;
    calls_.rules = rules;
  }

  Calls calls_;
};

}  // namespace

TEST_F(RestartWatchers, HandsTheEnabledStoredRulesToTheService) {
  Settings s = Settings::defaults();
  s.watches = {{"a", "/a", "p", "/r", true, {}}, {"b", "/b", "p", "/r", false, {}}, {"c", "/c", "p", "/r", true, {"x"}}};
  ASSERT_TRUE(store::save_settings(*state_->store, s));
  watch::restart_watchers(jyr_test::TestApp(state_).app);
  ASSERT_EQ(calls_.count, 1);
  EXPECT_EQ(calls_.rules, (std::vector<WatchRule>{s.watches[0], s.watches[2]}));
}

TEST_F(RestartWatchers, AFailedLoadCountsAsNoRules) {
  ASSERT_TRUE(state_->store->with_conn([](store::Connection& c) {
    return c.execute("INSERT INTO settings(key, value) VALUES ('app', ?1)", store::Blob{{'{', '}'}});
  }));
  watch::restart_watchers(jyr_test::TestApp(state_).app);
  ASSERT_EQ(calls_.count, 1);
  EXPECT_TRUE(calls_.rules.empty());
}

TEST_F(RestartWatchers, WithoutAServiceThereIsNothingToRestart) {
  watch::install_watcher_service(nullptr);
  watch::restart_watchers(jyr_test::TestApp(state_).app);  // must neither fail nor call the removed service
  EXPECT_EQ(calls_.count, 0);
}

TEST_F(RestartWatchers, AServiceThatThrowsDoesNotEscape) {
  watch::install_watcher_service([](const AppHandle&, const std::vector<WatchRule>&) { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(watch::restart_watchers(jyr_test::TestApp(state_).app));
}
