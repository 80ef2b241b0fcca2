/*
 * Builds the application's object graph for a test over a temporary database and a keychain
 * service name of the fixture's own. SetUp points the process at the keyring bus, opens a server
 * tenant and calls make_app, which wires store, secrets, organisation state, connector and engine
 * into one AppState and registers the commands on a TestApp. Tests drive it through commands and
 * look at the results in the state, the store, the keychain or the recorded events. Database,
 * keychain name, server and events belong to the fixture, so they outlast a restart by make_app.
 */
#include "tests/support/org_app.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "core/connector/connector.hpp"
#include "core/engine/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/commands/profiles.hpp"
#include "desktop/commands/queue.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/commands.hpp"
#include "desktop/org/provider.hpp"
#include "desktop/org/request.hpp"
#include "desktop/platform/keychain.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/peers.hpp"

namespace jyr_test {

using jyr_core::Json;
namespace org = jyr_transfer_lib::org;

// Existing variables are overwritten, so a desktop session's own bus address does not win over the
// peer's.
std::string load_keyring_env() {
  auto env = peer_env("keyring");
  if (!env) return env.error();
  for (const auto& [k, v] : *env) ::setenv(k.c_str(), v.c_str(), 1);
  return {};
}

void OrgAppTest::SetUp() {
  // The Secret Service's bus, set once before the first keychain touches GLib.
  static const std::string keyring = load_keyring_env();
  // The static keeps the first outcome for the whole process: if loading failed once, every later
  // test of the program fails here with the same text.
  ASSERT_TRUE(keyring.empty()) << keyring;
  auto server = OrgServer::open();
  ASSERT_TRUE(server) << server.error();
  server_ = std::move(*server);
  make_app();
}

void OrgAppTest::make_app(std::shared_ptr<jyr_core::engine::ProfileConnector> sites) {
  // The old application lets go of its store before the same database is opened again.
  if (app_) drop_app();
  auto opened = jyr_core::store::Store::open(dir_.path());
  ASSERT_TRUE(opened) << opened.error().display();
  static std::atomic<int> counter{0};
  // Chosen once per fixture, so a restart finds the secrets saved before it. Process id and
  // counter keep tests apart: in process 812 the first two fixtures get names ending in 812-0 and
  // 812-1.
  if (keychain_service_.empty()) keychain_service_ = fmt::format("app.jyr.transfer.test-{}-{}", ::getpid(), counter++);

  state_ = std::make_shared<jyr_transfer_lib::AppState>();
  state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
  state_->secrets = std::make_shared<jyr_core::Secrets>(
      std::make_unique<jyr_transfer_lib::platform::KeychainStore>(keychain_service_));
  state_->org = std::make_shared<org::OrgState>();
  auto client = org::build_org_client();
  ASSERT_TRUE(client) << client.error().display();
  state_->org->client = std::move(*client);
  // The provider shares the same OrgState as the commands, so both see one session and one server
  // address.
  state_->connector = std::make_shared<jyr_core::connector::ConnectorContext>(jyr_core::connector::ConnectorContext{
      state_->store, state_->secrets, nullptr, std::make_shared<org::Provider>(state_->org)});
  state_->sessions = std::make_shared<jyr_transfer_lib::SessionRegistry>();
  if (!sites) sites = std::make_shared<jyr_core::engine::SiteConnector>(state_->connector);
  state_->engine = jyr_core::engine::Engine::create(std::move(sites), state_->store,
                                                    std::make_shared<jyr_core::fs::local::LocalFs>());
  app_ = std::make_unique<TestApp>(state_);
  // Keeps only "org" events. The record is not emptied by a restart, so events() and wait_event
  // also see those of the earlier application.
  app_->host.set_sink([this](std::string_view event, const Json& payload) {
    if (event != "org") return;
    std::lock_guard lk(mu_);
    events_.push_back(payload);
    cv_.notify_all();
  });
  jyr_transfer_lib::commands::register_profile_commands(app_->app);
  jyr_transfer_lib::commands::register_session_commands(app_->app);
  jyr_transfer_lib::commands::register_queue_commands(app_->app);
  org::register_org_commands(app_->app);
  org::attach_app(state_->org, app_->app);
}

// Sessions are closed while the application still exists, then the app goes before the fixture's
// hold on the state. A second call does nothing.
void OrgAppTest::drop_app() {
  if (!state_) return;
  for (auto& s : state_->sessions->take_all()) (void)s.fs->close();
  app_.reset();
  state_.reset();
}

void OrgAppTest::TearDown() {
  // The real keychain outlives the test, so the token is removed here, before drop_app gives up
  // the secrets needed to reach it.
  if (state_) (void)state_->secrets->keychain().remove(jyr_core::secret_keys::kOrgSession);
  drop_app();
}

void OrgAppTest::use_server() {
  {
    std::lock_guard lk(state_->org->mu);
    state_->org->server_url = server_->url();
  }
  // Loading first and changing one field leaves the other settings as they were. Unlike the
  // address in the state, the saved one is still there after make_app.
  auto settings = jyr_core::store::load_settings(*state_->store);
  ASSERT_TRUE(settings);
  settings->org_server_url = server_->url();
  ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, *settings));
}

CommandAnswer OrgAppTest::call(const std::string& name, Json args) {
  return call_command(app_->app, name, std::move(args));
}

void OrgAppTest::sign_in() {
  auto r = call("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks
  // HasFatalFailure().
  ASSERT_TRUE(r.ok) << r.text;
}

std::optional<std::string> OrgAppTest::stored_token() const {
  auto v = state_->secrets->keychain().get(jyr_core::secret_keys::kOrgSession);
  // A failed read marks the test as failed and then gives none, the same answer as for a missing
  // token.
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : std::nullopt;
}

std::optional<std::string> OrgAppTest::held_token() const {
  std::lock_guard lk(state_->org->mu);
  return state_->org->session_token;
}

jyr_core::Profile OrgAppTest::save_site(const std::string& id, bool managed, std::optional<std::string> notes) {
  jyr_core::Profile p;
  p.id = id;
  p.name = "Site " + id;
  p.host = "example.org";
  p.port = 22;
  p.username = "me";
  p.managed = managed;
  p.notes = std::move(notes);
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that gives back a
  // value.
  EXPECT_TRUE(jyr_core::store::save_profile(*state_->store, p, 1));
  return p;
}

std::vector<jyr_core::Profile> OrgAppTest::profiles() const {
  auto list = jyr_core::store::list_profiles(*state_->store);
  EXPECT_TRUE(list);
  return list ? *list : std::vector<jyr_core::Profile>{};
}

std::vector<Json> OrgAppTest::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

// Counts over the whole record, so an event from before the call is enough. To wait for a new one,
// ask for one more than already came: with two recorded, pass 3. Gives false after 10 s.
bool OrgAppTest::wait_event(const std::string& type, std::size_t count) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.value("type", "") == type;
    return n >= count;
  });
}

}  // namespace jyr_test
