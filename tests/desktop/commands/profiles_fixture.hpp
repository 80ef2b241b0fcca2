/*
 * Gives the profile command tests a state to work on and short ways to call the commands. Each
 * test gets a fresh database and keychain. Helpers such as `save_ok` and `list_ok` call the
 * command functions directly with the shared state, while `call` goes through the dispatcher of an
 * app holding that same state. What one route stores is therefore visible to the other.
 */
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/profile.hpp"
#include "core/secrets.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/profiles.hpp"
#include "desktop/state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/failing_secret_store.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace profiles_test {

using jyr_core::Json;

// An application state over a real database file in a temporary folder and an in-memory keychain
// that can be told to fail.
class ProfilesFixture : public ::testing::Test {
 public:
  // A valid SFTP password profile as the UI sends it.
  static Json profile_json(const std::string& id = "", const std::string& name = "Site") {
    // The blank default id makes `save_profile` choose a new one; tests that look up keychain
    // items pass their own.
    return Json{{"id", id},          {"name", name},         {"folder", nullptr}, {"protocol", "sftp"},
                {"host", "example.com"}, {"port", 22},       {"username", "bob"}, {"auth", {{"type", "password"}}}};
  }

 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir.path() / "data");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    state.store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    auto backend = std::make_unique<jyr_test::FailingSecretStore>();
    // Taken before the move below hands ownership to `Secrets`. The pointer stays good as long as
    // that object keeps its backend.
    keychain = backend.get();
    state.secrets = std::make_shared<jyr_core::Secrets>(std::move(backend));
    jyr_transfer_lib::commands::register_profile_commands(test_app.app);
  }

  // A null secret means that none was given.
  static Json save_args(Json profile, Json secret = nullptr, bool remember = false, Json proxy_secret = nullptr,
                        Json jump_secret = nullptr) {
    return Json{{"req",
                 {{"profile", std::move(profile)},
                  {"secret", std::move(secret)},
                  {"remember", remember},
                  {"proxy_secret", std::move(proxy_secret)},
                  {"jump_secret", std::move(jump_secret)}}}};
  }

  // save_profile with the "req" member of `args`, read as the registry reads it.
  jyr_core::Result<Json> save(const Json& args) {
    // Goes through text on purpose of the decoder: `dump` and then `decode`. A decoding error
    // becomes an invalid-input error, so callers handle one error type.
    auto req = jyr_core::json::decode<jyr_transfer_lib::commands::SaveProfile>(args.at("req").dump());
    if (!req) return jyr_core::fail(jyr_core::CoreError::invalid(req.error().text()));
    return jyr_transfer_lib::commands::save_profile(state, std::move(*req));
  }

  // Fails the test without stopping it, since GoogleTest's fatal checks need a function returning
  // void. The caller then gets a null value.
  Json save_ok(const Json& args) {
    auto r = save(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : Json();
  }

  Json list_ok() {
    auto r = jyr_transfer_lib::commands::list_profiles(state);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : Json::array();
  }

  // Asks the backend itself, so values held in the session map don't show.
  std::optional<std::string> keychain_item(const std::string& key) {
    auto r = keychain->get(key);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // A call through the dispatcher, with the argument text as the page sends it.
  jyr_test::CommandAnswer call(const std::string& name, const std::string& args_text) {
    return jyr_test::call_command_text(test_app.app, name, args_text);
  }

  jyr_test::TempDir dir{"jyr-profiles"};
  std::shared_ptr<jyr_transfer_lib::AppState> shared_state = std::make_shared<jyr_transfer_lib::AppState>();
  // `shared_state` must be declared before this reference and before `test_app`, because both are
  // initialised from it.
  jyr_transfer_lib::AppState& state = *shared_state;
  jyr_test::TestApp test_app{shared_state};
  jyr_test::FailingSecretStore* keychain = nullptr;
};

}  // namespace profiles_test
