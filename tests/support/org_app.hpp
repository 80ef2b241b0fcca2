#pragma once

// An application signed in (or about to sign in) to a tenant of the organisation test server:
// a fresh database, the real keychain of the keyring peer under a service name of the test's own,
// the organisation state with its client and provider, the engine (not started unless asked), the
// organisation, profile and session commands, and the `org` events the page would receive.
//
//   class OrgSignIn : public jyr_test::OrgAppTest {};
//   TEST_F(OrgSignIn, ...) {
//     use_server();                                   // as org_set_server would
//     auto r = call("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
//     EXPECT_EQ(stored_token(), ...);
//   }
//
// A test folder that uses it names the peers org and keyring in its PEERS file; the first SetUp
// points GLib at the keyring peer's bus, so nothing in the program may touch GLib before it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/connector.hpp"
#include "core/records/profile.hpp"
#include "desktop/state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/org_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace jyr_test {

// Points GLib's session bus at the keyring peer (keyring.env); a text saying why not, or empty.
std::string load_keyring_env();

class OrgAppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The application: `sites` is the engine's connector (the real one over the connector context
  // when none is given) over the same database and keychain. Called by SetUp; calling it again
  // is a restart of the program.
  void make_app(std::shared_ptr<jyr_core::engine::ProfileConnector> sites = nullptr);
  // The application goes as when the program ends (store and keychain stay).
  void drop_app();
  // The server address in the state, as a successful org_set_server leaves it (settings too).
  void use_server();

  CommandAnswer call(const std::string& name, jyr_core::Json args = jyr_core::Json::object());
  // Signs in as Ada by password; fails the test when that fails.
  void sign_in();

  // The token in the keychain ("org:session"), or none.
  std::optional<std::string> stored_token() const;
  // The token the state holds.
  std::optional<std::string> held_token() const;
  // Saves a site profile of the user's own (or a managed one) and returns it.
  jyr_core::Profile save_site(const std::string& id, bool managed = false, std::optional<std::string> notes = {});
  // The profiles in the store.
  std::vector<jyr_core::Profile> profiles() const;

  // The `org` events so far, and a wait (at most 10 s) for one of a type.
  std::vector<jyr_core::Json> events() const;
  bool wait_event(const std::string& type, std::size_t count = 1) const;

  jyr_transfer_lib::org::OrgState& org() const { return *state_->org; }

  std::optional<OrgServer> server_;
  TempDir dir_;
  std::string keychain_service_;
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
  std::unique_ptr<TestApp> app_;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<jyr_core::Json> events_;
};

}  // namespace jyr_test
