/*
 * Checks what the settings commands reply, what they store, and which side effects a save has. The
 * fixture runs them against the state that its base class sets up, either by direct call or
 * through the command dispatcher when the argument text itself matters. A save can show up in
 * three places: the raw row read by row_text(), the rule lists collected in restarts_, and the
 * wakeup permit read by woken(). A refused save must leave all three untouched. Reading the permit
 * also uses it up, so the order of the woken() calls matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/settings.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/test_app.hpp"
#include "desktop/org/remote_host.hpp"
#include "desktop/sync/watch.hpp"
#include "tests/support/stored_state.hpp"

using namespace jyr_core;
using jyr_core::store::Connection;
using jyr_core::store::Row;
namespace commands = jyr_transfer_lib::commands;
namespace remote_host = jyr_transfer_lib::remote_host;

namespace {

class SettingsCommands : public jyr_test::StoredStateTest {
 protected:
  void SetUp() override {
    StoredStateTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the app would be built on a state that may not be ready.
    if (HasFatalFailure()) return;
    app_.emplace(state_);
    commands::register_settings_commands(app_->app);
    // The wakeup is reached without going through the fixture, so a permit raised by an earlier
    // test could still be waiting; draining it makes woken() speak for this test only.
    while (remote_host::reconcile_wakeup().try_wait()) {
    }
  }

  void watchers_restarted(const std::vector<WatchRule>& rules) override { restarts_.push_back(rules); }

  // Goes through text so that the record is read from JSON as a whole; a read error is returned
  // before the command is called.
  Result<Json> save(const Json& settings) {
    auto record = jyr_core::json::read<Settings>(settings.dump());
    if (!record) return fail(record.error());
    return commands::save_settings(*state_, std::move(*record));
  }

  Json current() {
    auto got = commands::get_settings(*state_);
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : Json();
  }

  // Reads the column directly instead of through get_settings, so tests see the exact stored text.
  // A failed query also gives nullopt, the same as a missing row.
  std::optional<std::string> row_text() const {
    auto got = state_->store->with_conn([](Connection& c) {
      return c.prepare("SELECT value FROM settings WHERE key = 'app'")->query_optional([](Row& r) {
        return r.get<std::string>(0);
      });
    });
    return got ? *got : std::nullopt;
  }

  bool woken() { return remote_host::reconcile_wakeup().try_wait(); }

  static Json rule(const char* id, bool enabled = true, Json exclude = Json::array()) {
    return Json{{"id", id}, {"localPath", std::string("/home/ana/") + id}, {"profileId", "p-1"},
                {"remotePath", "/var/www"}, {"enabled", enabled}, {"exclude", exclude}};
  }

  std::optional<jyr_test::TestApp> app_;
  std::vector<std::vector<WatchRule>> restarts_;
};

}  // namespace

TEST_F(SettingsCommands, GetSettingsWithoutARowRepliesTheDefaults) {
  EXPECT_EQ(current().dump(), write_settings(Settings::defaults()));
}

TEST_F(SettingsCommands, SavingTheUnchangedRecordRestartsNothingButWakesRemoteAccess) {
  Json settings = current();
  settings["watches"] = Json::array({rule("a")});
  ASSERT_EQ(save(settings), Json(nullptr));
  ASSERT_EQ(restarts_.size(), 1u);
  // Takes the permit of the first save, so the later check can only be met by the second one.
  EXPECT_TRUE(woken());

  auto again = save(current());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, Json(nullptr));
  EXPECT_EQ(restarts_.size(), 1u);
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());  // several raises count as one stored permit
}

TEST_F(SettingsCommands, AnyChangeOfTheWatchesRestartsTheWatchersWithTheSavedRules) {
  Json settings = current();
  settings["watches"] = Json::array({rule("a"), rule("b", true, {"*.tmp"})});
  ASSERT_TRUE(save(settings));
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_.back().size(), 2u);

  // The edits build on each other. After the second, only b is enabled, so the swap leaves the
  // enabled list as it was and still has to cause a restart: disabled rules and order count as
  // well. After the swap w[0] is b, so the last edit alters b's remotePath.
  const std::vector<std::function<void(Json&)>> changes = {
      [](Json& w) { w[1]["exclude"] = Json::array({"*.tmp", "*.swp"}); },
      [](Json& w) { w[0]["enabled"] = false; },
      [](Json& w) { std::swap(w[0], w[1]); },
      [](Json& w) { w[0]["remotePath"] = "/var/www/"; },
  };
  for (const auto& change : changes) {
    change(settings["watches"]);
    const auto before = restarts_.size();
    ASSERT_TRUE(save(settings));
    ASSERT_EQ(restarts_.size(), before + 1);
    auto stored = store::load_settings(*state_->store);
    ASSERT_TRUE(stored);
    std::vector<WatchRule> enabled;
    for (const auto& r : stored->watches)
      if (r.enabled) enabled.push_back(r);
    EXPECT_EQ(restarts_.back(), enabled);  // the restart saw the record just saved
    EXPECT_TRUE(woken());
  }
}

TEST_F(SettingsCommands, RefusedLimitsStoreNothingRestartNothingAndWakeNothing) {
  // Gives the refused save a row to be compared with. Saving the defaults where no row exists
  // counts as unchanged watches, which is why restarts_ can still be empty at the end.
  ASSERT_TRUE(save(current()));
  ASSERT_TRUE(woken());
  const auto before = row_text();
  Json settings = current();
  settings["maxConcurrent"] = 0;
  // A changed watch list goes along with the bad limit, so a save that wrongly carried on would
  // show up as a restart.
  settings["watches"] = Json::array({rule("a")});
  auto saved = save(settings);
  ASSERT_FALSE(saved);
  auto reply = saved.error().to_command_error();
  EXPECT_EQ(reply.code, "INVALID_INPUT");
  EXPECT_EQ(reply.message, "invalid input: limits must be at least 1");
  EXPECT_EQ(row_text(), before);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_FALSE(woken());
}

TEST_F(SettingsCommands, UnreadableArgumentIsRefusedWhole) {
  Json bad_policy = current();
  bad_policy["defaultConflictPolicy"] = "Ask";
  Json bad_rule = current();
  bad_rule["watches"] = Json::array({Json{{"id", "w"}}});
  // A key given twice is refused, not stored with its last value.
  std::string twice = current().dump();
  // Position 1 is just after the opening brace, so the text holds maxConcurrent twice. It has to
  // stay text, because a Json object keeps one value per key.
  twice.insert(1, R"("maxConcurrent":2,)");
  for (const std::string& settings : {bad_policy.dump(), bad_rule.dump(), std::string("\"x\""), std::string("null"), twice}) {
    auto a = jyr_test::call_command_text(app_->app, "save_settings", "{\"settings\":" + settings + "}");
    ASSERT_FALSE(a.ok) << settings;
    EXPECT_THAT(a.value.get<std::string>(), ::testing::StartsWith("invalid args `settings` for command `save_settings`: "));
  }
  EXPECT_THAT(jyr_test::call_command_text(app_->app, "save_settings", "{\"settings\":" + twice + "}").value.get<std::string>(),
              ::testing::HasSubstr("duplicate field `maxConcurrent` at line 1 column "));
  auto missing = jyr_test::call_command_text(app_->app, "save_settings", "{}");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "command save_settings missing required key settings");
  EXPECT_EQ(row_text(), std::nullopt);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_FALSE(woken());
}

TEST_F(SettingsCommands, OmittedLimitsVersionIsStoredAsZero) {
  Json settings = current();
  settings.erase("limitsVersion");
  ASSERT_TRUE(save(settings));
  // The row keeps the 0 that stands for the omitted field, while get_settings replies 1 for the
  // same row, so the raw text and the reply differ here.
  EXPECT_THAT(*row_text(), ::testing::HasSubstr(R"("limitsVersion":0)"));
  EXPECT_EQ(current()["limitsVersion"], 1);
}

TEST_F(SettingsCommands, PreviousRecordThatCannotBeLoadedCountsAsChangedWatches) {
  // Stores the two characters as a blob, not as text, which makes the row unreadable for
  // get_settings. That is also why the save below starts from the defaults and not from current().
  auto blob = state_->store->with_conn([](Connection& c) {
    return c.execute("INSERT INTO settings(key, value) VALUES ('app', ?1)", store::Blob{{'{', '}'}});
  });
  ASSERT_TRUE(blob);
  ASSERT_FALSE(commands::get_settings(*state_));
  auto saved = save(Json::parse(write_settings(Settings::defaults())));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, Json(nullptr));
  // With no readable previous record there is nothing to compare with, so the watchers restart
  // even for the default rules.
  EXPECT_EQ(restarts_.size(), 1u);
  EXPECT_TRUE(woken());
  EXPECT_EQ(row_text(), write_settings(Settings::defaults()));
}
