/*
 * Drives the session commands (connect, disconnect, test_connection) and the helpers that look up
 * a session, against an in-memory SFTP backend and a keychain that can be told to fail. A connect
 * goes through the fixture's backend factory, which notes the login and then fails once on request
 * or hands out a new file system. The tests compare the answer with the session registry, the
 * keychain, the secrets held for the session and the calls the file system saw. Two tests drop the
 * factory and run the real backend against a peer that stays silent.
 */
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connector/backends.hpp"
#include "core/connector/connector.hpp"
#include "core/fs/versions.hpp"
#include "core/log/sinks.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/sync/sync.hpp"
#include "tests/core/runtime/bounded.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/failing_secret_store.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::Json;
using jyr_core::Profile;
using jyr_test::MemoryFs;
using namespace jyr_transfer_lib;
namespace conn = jyr_core::connector;
using FsResult = jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>>;

// The factory works on connects_, last_login_, next_error_ and made_ under mu_, because commands
// may also run on threads a test starts. Each test has its own store, registry and keychain.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<AppState>();
    state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    auto backend = std::make_unique<jyr_test::FailingSecretStore>();
    // Taken before the move below hands the keychain to Secrets. The pointer does not own it and
    // is valid only while state_->secrets lives.
    keychain_ = backend.get();
    state_->secrets = std::make_shared<jyr_core::Secrets>(std::move(backend));
    state_->org = std::make_shared<org::OrgState>();
    // The third field is the prompter. It is null here, so a login has nobody to put a question
    // to.
    state_->connector = std::make_shared<conn::ConnectorContext>(conn::ConnectorContext{state_->store, state_->secrets, nullptr, nullptr});
    state_->sessions = std::make_shared<SessionRegistry>();
    app_ = std::make_unique<jyr_test::TestApp>(state_);
    commands::register_session_commands(app_->app);

    conn::BackendOverrides o;
    o.sftp = [this](const conn::SftpParams& p, const auto&) -> FsResult {
      std::lock_guard g(mu_);
      // Counted before a planned failure is looked at, so connects_ includes failed attempts, and
      // last_login_ holds the credentials of a failed login too.
      ++connects_;
      last_login_ = p.login;
      if (next_error_) {
        auto e = *next_error_;
        // The error works once: the next connect succeeds unless a test sets it again. That is how
        // the tests play a refusal followed by a retry.
        next_error_.reset();
        return jyr_core::fail(e);
      }
      auto fs = std::make_shared<MemoryFs>();
      fs->set_label(fmt::format("sftp://{}@{}:{}", p.username, p.host, p.port));
      fs->set_home("/home/bob");
      fs->add_dir("/home/bob/docs");
      fs->add_file("/home/bob/a.txt", "a");
      // Only successful connects land here. After one success, one failure and one more success,
      // the second file system is made(1), not made(2).
      made_.push_back(fs);
      return fs;
    };
    backends_.emplace(std::move(o));
  }

  // Each call stores the profile under the id p1, so a second call replaces the first. The edit
  // runs before the profile is stored.
  Profile save(std::function<void(Profile&)> edit = nullptr) {
    Profile p;
    p.id = "p1";
    p.name = "Site";
    p.protocol = jyr_core::Protocol::Sftp;
    p.host = "files.example";
    p.port = 22;
    p.username = "bob";
    p.auth = jyr_core::auth_mode::Password{};
    if (edit) edit(p);
    EXPECT_TRUE(jyr_core::store::save_profile(*state_->store, p, 1));
    return p;
  }

  jyr_test::CommandAnswer call(const std::string& name, Json args) {
    return jyr_test::call_command(app_->app, name, std::move(args));
  }

  // Copies the pointer under the lock, and gives null for a connect that has not succeeded.
  std::shared_ptr<MemoryFs> made(std::size_t i) {
    std::lock_guard g(mu_);
    return i < made_.size() ? made_[i] : nullptr;
  }

  jyr_test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  jyr_test::FailingSecretStore* keychain_ = nullptr;
  std::unique_ptr<jyr_test::TestApp> app_;
  std::optional<conn::ScopedBackends> backends_;
  std::mutex mu_;
  int connects_ = 0;
  std::optional<conn::SshLogin> last_login_;
  std::optional<CoreError> next_error_;
  std::vector<std::shared_ptr<MemoryFs>> made_;
};

TEST_F(Sessions, ConnectRepliesTheSessionItsHomeAndLabelAndRegistersIt) {
  save();
  // Secrets are kept under "profile:" plus the profile's id; with this one in place, connect needs
  // no typed password.
  ASSERT_TRUE(keychain_->set("profile:p1", "pw"));
  auto r = call("connect", {{"profileId", "p1"}});
  ASSERT_TRUE(r.ok) << r.text;
  std::vector<std::string> keys;
  for (auto& [k, v] : r.value.items()) keys.push_back(k);
  // ElementsAre also compares the order, so the reply must list its keys in exactly this sequence.
  EXPECT_THAT(keys, testing::ElementsAre("session_id", "home", "label"));
  EXPECT_EQ(r.value["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(r.value["home"], "/home/bob");
  EXPECT_EQ(r.value["label"], "sftp://bob@files.example:22");
  auto s = state_->sessions->get(r.value["session_id"].get<std::string>());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->profile_id, "p1");
}

TEST_F(Sessions, AStoredStartFolderIsNormalisedWithoutAskingTheServerAndABlankOneIsNot) {
  // "." is dropped, "x" and ".." cancel out and the trailing slash goes, which leaves /data/y.
  save([](Profile& p) { p.remote_path = "/data/./x/../y/"; });
  ASSERT_TRUE(keychain_->set("profile:p1", "pw"));
  auto r = call("connect", {{"profileId", "p1"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["home"], "/data/y");
  // The file system notes each call it gets; no entry with "home" means the start folder came from
  // the profile alone.
  EXPECT_THAT(made(0)->call_texts(), testing::Not(testing::Contains(testing::HasSubstr("home"))));
  // Spaces alone count as no start folder, so the server's own home, /home/bob, is used.
  save([](Profile& p) { p.remote_path = "   "; });
  r = call("connect", {{"profileId", "p1"}});
  EXPECT_EQ(r.value["home"], "/home/bob");
}

TEST_F(Sessions, AnUnknownProfileIsNotFoundAndLeavesNoSession) {
  auto r = call("connect", {{"profileId", "nope"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "not found: profile nope");
  EXPECT_EQ(state_->sessions->size(), 0u);
}

TEST_F(Sessions, AnEmptyOrNullSecretStoresNothingAndAnAskSecretNeverReachesTheKeychain) {
  save();
  // Null and "" both mean that nothing was typed, and the keychain has no password either. The
  // connect therefore asks for one, and remember has nothing to store.
  for (Json secret : {Json(nullptr), Json("")}) {
    auto r = call("connect", {{"profileId", "p1"}, {"secret", secret}, {"remember", true}});
    EXPECT_EQ(r.value["code"], "AUTH_PASSWORD_REQUIRED");
  }
  EXPECT_EQ(keychain_->set_calls, 0);
  // For a site set to ask each time, remember does not count: the typed secret stays in the memory
  // of the session and set_calls stays at 0.
  save([](Profile& p) { p.auth = jyr_core::auth_mode::Ask{}; });
  auto r = call("connect", {{"profileId", "p1"}, {"secret", "typed"}, {"remember", true}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(keychain_->set_calls, 0);
  EXPECT_EQ(state_->secrets->session_get("profile:p1"), "typed");
}

TEST_F(Sessions, ARememberedSecretReachesTheKeychainOnlyAfterASuccessfulLogin) {
  save();
  ASSERT_TRUE(keychain_->set("profile:p1", "good"));
  // The login itself is refused, so the mistyped secret must replace nothing, although remember is
  // set.
  next_error_ = CoreError::auth("password rejected");
  auto r = call("connect", {{"profileId", "p1"}, {"secret", "mistyped"}, {"remember", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_FAILED");
  EXPECT_EQ(*keychain_->get("profile:p1"), "good");
  EXPECT_FALSE(state_->secrets->session_get("profile:p1"));  // nothing shadows the good one

  r = call("connect", {{"profileId", "p1"}, {"secret", "better"}, {"remember", true}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(*keychain_->get("profile:p1"), "better");
  // The typed password is the one used for the login, even with another in the keychain.
  EXPECT_EQ(std::get<conn::ssh_login::Password>(*last_login_).password, "better");
  // Once the keychain has the new secret, no second copy is kept for the session that could later
  // win over it.
  EXPECT_FALSE(state_->secrets->session_get("profile:p1"));
}

TEST_F(Sessions, ATypedSecretSurvivesAnUnknownHostKeySoTheRetryAfterTrustNeedsNoRetyping) {
  save();
  // The refusal comes before a login is complete, so the secret must not be in the keychain yet.
  // The reply carries host and port along with the code.
  next_error_ = CoreError::host_key_unknown("files.example", 22, "ssh-ed25519", "SHA256:x");
  auto r = call("connect", {{"profileId", "p1"}, {"secret", "pw"}, {"remember", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_HOSTKEY_UNKNOWN");
  EXPECT_EQ(r.value["host"], "files.example");
  EXPECT_EQ(r.value["port"], 22);
  EXPECT_EQ(keychain_->set_calls, 0);
  // Sends the same secret again. The planned error is used up, so this login succeeds, and only
  // then is the secret stored.
  r = call("connect", {{"profileId", "p1"}, {"secret", "pw"}, {"remember", true}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(*keychain_->get("profile:p1"), "pw");
}

TEST_F(Sessions, AKeychainThatCannotStoreTheSecretFailsTheConnectAndClosesTheBackend) {
  save();
  // The login works but storing the secret does not, and that fails the whole connect. The backend
  // is already open by then; it has to be closed and must not be registered as a session.
  keychain_->fail_set = true;
  auto r = call("connect", {{"profileId", "p1"}, {"secret", "pw"}, {"remember", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "SECRET_STORE");
  EXPECT_EQ(state_->sessions->size(), 0u);
  EXPECT_THAT(made(0)->call_texts(), testing::Contains("close"));
}

TEST_F(Sessions, DisconnectClosesOnceAndASecondCallIsANullWithoutALogLine) {
  save();
  ASSERT_TRUE(keychain_->set("profile:p1", "pw"));
  auto id = call("connect", {{"profileId", "p1"}}).value["session_id"].get<std::string>();
  // Starts after the connect, so only what the two disconnects log is looked at.
  jyr_core::log::ScopedCapture capture;
  // The first round removes the session. The second finds no such id and still answers ok with
  // null, so a caller may repeat the call without harm.
  for (int i = 0; i < 2; ++i) {
    auto r = call("disconnect", {{"sessionId", id}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, Json(nullptr));
  }
  int lines = 0;
  for (const auto& rec : capture.records()) {
    if (rec.message.starts_with("disconnected")) {
      EXPECT_EQ(rec.message, "disconnected sftp://bob@files.example:22");
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
  EXPECT_THAT(made(0)->call_texts(), testing::Contains("close"));
}

TEST_F(Sessions, ASlowCloseHoldsNeitherTheRegistryNorDisconnectBeyondItsLimit) {
  save();
  ASSERT_TRUE(keychain_->set("profile:p1", "pw"));
  auto slow_id = call("connect", {{"profileId", "p1"}}).value["session_id"].get<std::string>();
  auto other_id = call("connect", {{"profileId", "p1"}}).value["session_id"].get<std::string>();
  std::promise<void> close_started, release;
  // A shared future, so the hook below can hold its own copy while the promise stays with the
  // test.
  auto released = release.get_future().share();
  // The hook runs inside the backend's close. It first tells the test that close was reached and
  // then blocks until release is set.
  made(0)->before_call([&, released](const MemoryFs::Call& c) {
    if (c.op != MemoryFs::Op::Close) return;
    close_started.set_value();
    // Bounded, so that a test that fails early does not leave the close blocked for good.
    released.wait_for(30s);
  });

  jyr_core::runtime::Timings t = jyr_core::runtime::timings();
  // Set before disconnect starts: 100 ms is how long it may wait for a close, far less than the 30
  // s this close can hang.
  t.session_close_limit = 100ms;
  jyr_core::runtime::ScopedTimings scoped(t);
  auto disconnecting = std::async(std::launch::async, [&] { return call("disconnect", {{"sessionId", slow_id}}); });
  // The lookup below proves something only while the close is really hanging, so wait for the hook
  // first.
  ASSERT_EQ(close_started.get_future().wait_for(10s), std::future_status::ready);
  // While that close hangs, the other session is reachable.
  auto fs = commands::session_fs(*state_, other_id);
  EXPECT_TRUE(fs) << fs.error().display();
  // And disconnect answers once its limit has passed, though the close has not finished.
  ASSERT_EQ(disconnecting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(disconnecting.get().ok);
  // The session leaves the registry although its close is still blocked, so a slow server cannot
  // keep it listed.
  EXPECT_FALSE(state_->sessions->get(slow_id));
  // Lets the blocked close finish before the fixture is torn down.
  release.set_value();
}

TEST_F(Sessions, UnknownSessionsAreNoLongerConnectedButPassTheAccessGuard) {
  auto fs = commands::session_fs(*state_, "never-issued");
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().display(), "connection error: this session is no longer connected");
  auto guard = commands::session_access_guard(*state_, "never-issued", org::AccessLevel::Full);
  // The guard's answer has two layers: the outer result says whether access is allowed, the inner
  // optional names the organisation site. An unknown id passes with no site, and session_fs is
  // what turns it away.
  ASSERT_TRUE(guard);
  EXPECT_FALSE(*guard);
  EXPECT_FALSE(commands::session_versions(*state_, "never-issued"));
}

TEST_F(Sessions, ADeadBackendIsReconnectedOnUseKeepingTheSessionIdAndHome) {
  save([](Profile& p) { p.remote_path = "/srv"; });
  ASSERT_TRUE(keychain_->set("profile:p1", "pw"));
  auto id = call("connect", {{"profileId", "p1"}}).value["session_id"].get<std::string>();
  made(0)->set_alive(false);

  // Makes the first attempt to reconnect fail, while the backend from the connect is already dead.
  next_error_ = CoreError::connection("server still down");
  auto failed = commands::session_fs(*state_, id);
  ASSERT_FALSE(failed);
  // A failed reconnect must leave the entry in place; if it were removed, the session id would be
  // lost and the next use could not try again.
  EXPECT_EQ(state_->sessions->get(id)->fs, made(0));  // the dead one stays for the next try

  jyr_core::log::ScopedCapture capture;
  auto fs = commands::session_fs(*state_, id);
  ASSERT_TRUE(fs) << fs.error().display();
  // The failed attempt made no file system, so the reconnect gave the second one. The registry
  // must hold that same object, or each later use would connect again.
  EXPECT_EQ(*fs, made(1));
  auto s = state_->sessions->get(id);
  EXPECT_EQ(s->fs, made(1));
  EXPECT_EQ(s->home, "/srv");
  bool logged = false;
  // The line names the profile by its name, "Site", not by its id.
  for (const auto& rec : capture.records()) logged |= rec.message == "Site was disconnected; reconnecting";
  EXPECT_TRUE(logged);
  // An alive backend is handed out as it is.
  EXPECT_EQ(*commands::session_fs(*state_, id), made(1));
  // The first connect, the failed attempt and the successful one; the last lookup found a live
  // backend and added none.
  EXPECT_EQ(connects_, 3);
}

TEST_F(Sessions, TheAccessGuardChecksTheSessionsOrganisationSite) {
  // Sessions are put in directly, without a connect: s1 belongs to an organisation site, s2 to no
  // profile at all.
  state_->sessions->insert("s1", Session{"/", std::string("org:7"), std::make_shared<MemoryFs>()});
  state_->sessions->insert("s2", Session{"/", std::nullopt, std::make_shared<MemoryFs>()});
  {
    // The access levels are shared state, guarded by the mutex of OrgState.
    std::lock_guard g(state_->org->mu);
    state_->org->levels["org:7"] = org::AccessLevel::Read;
  }
  // Read is below Upload, so the guard refuses. Asking for Read on the same session passes and
  // gives back the site id.
  auto r = commands::session_access_guard(*state_, "s1", org::AccessLevel::Upload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "your access to this site is read-only; ask your department admin for upload access");
  auto ok = commands::session_access_guard(*state_, "s1", org::AccessLevel::Read);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "org:7");
  // A session without a profile passes even when Full is asked for, and names no site.
  EXPECT_FALSE(*commands::session_access_guard(*state_, "s2", org::AccessLevel::Full));
}

TEST_F(Sessions, TheSafeNetTidyRemovesOnlyCopiesOlderThanTheSiteKeepsThem) {
  save([](Profile& p) { p.keep_deleted_days = 30; });
  ASSERT_TRUE(keychain_->set("profile:p1", "pw"));
  auto now = jyr_core::fs::versions::unix_now();
  // The name carries the time of the copy in Unix seconds. 30 days are 2'592'000 seconds: this
  // copy is 60 seconds past that limit and the next is 60 seconds short of it, so the test has a
  // minute before the young one would expire too.
  auto old_copy = fmt::format("/home/bob/.jyr-versions/a.txt~{}~deleted", now - 30 * 86400 - 60);
  auto young_copy = fmt::format("/home/bob/.jyr-versions/sub/b.txt~{}~overwritten", now - 30 * 86400 + 60);
  made_.clear();
  // The backend of the next connect holds the copies before the tidy-up looks.
  backends_.reset();
  conn::BackendOverrides o;
  auto fs = std::make_shared<MemoryFs>();
  fs->set_home("/home/bob");
  fs->set_label("sftp://bob@files.example:22");
  fs->add_file(old_copy, "old");
  fs->add_file(young_copy, "young");
  // Hands out the same prepared file system for each connect and bypasses the fixture's counters,
  // so made() and connects_ say nothing in this test.
  o.sftp = [fs](const conn::SftpParams&, const auto&) -> FsResult { return fs; };
  backends_.emplace(std::move(o));

  jyr_core::log::ScopedCapture capture;
  auto r = call("connect", {{"profileId", "p1"}});
  ASSERT_TRUE(r.ok) << r.text;
  // The tidy-up runs on after connect has answered, so the old copy is polled for, up to 10
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs->exists(old_copy) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(fs->exists(old_copy));
  EXPECT_TRUE(fs->exists(young_copy));
  bool logged = false;
  // The copy can be gone before the log line is written, so the line gets a wait of its own: 1000
  // rounds of 5 ms, about 5 seconds.
  for (int i = 0; i < 1000 && !logged; ++i) {
    for (const auto& rec : capture.records()) logged |= rec.message == "safety net: removed 1 old copies on sftp://bob@files.example:22";
    if (!logged) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logged);
}

TEST_F(Sessions, TestConnectionReportsTheHomeListingAndLeavesNoSessionOrSecret) {
  // An empty id, as for a site that has not been saved: the test works from the profile in the
  // call and needs no row in the store.
  Json profile = {{"id", ""},          {"name", "Trial"},   {"folder", nullptr},
                  {"protocol", "sftp"}, {"host", "files.example"}, {"port", 22},
                  {"username", "bob"},  {"auth", {{"type", "password"}}}, {"remote_path", "/elsewhere"}};
  auto r = call("test_connection", {{"profile", profile}, {"secret", "pw"}});
  ASSERT_TRUE(r.ok) << r.text;
  // The two entries are docs and a.txt in the server's home; the remote_path in the profile,
  // /elsewhere, is not what gets listed.
  EXPECT_THAT(r.value.get<std::string>(),
              testing::MatchesRegex("Connected to sftp://bob@files.example:22 in [0-9]+ ms\\. /home/bob lists 2 entries\\."));
  EXPECT_EQ(state_->sessions->size(), 0u);
  EXPECT_THAT(made(0)->call_texts(), testing::Contains("close"));
  EXPECT_EQ(std::get<conn::ssh_login::Password>(*last_login_).password, "pw");
  EXPECT_EQ(keychain_->set_calls, 0);
}

TEST_F(Sessions, ATestSecretDoesNotShadowTheSavedOneAfterwards) {
  save();
  // A password typed earlier is already held for this site. The trial below must log in with its
  // own secret and still leave this one as it was.
  state_->secrets->session_set("profile:p1", "typed-earlier");
  auto p = jyr_core::store::get_profile(*state_->store, "p1")->to_json();
  auto r = call("test_connection", {{"profile", p}, {"secret", "mistyped"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(std::get<conn::ssh_login::Password>(*last_login_).password, "mistyped");
  EXPECT_EQ(state_->secrets->session_get("profile:p1"), "typed-earlier");

  // Now with no earlier secret and a login that fails: the trial's secret must not stay behind on
  // this path either, where a later connect would pick it up.
  state_->secrets->session_remove("profile:p1");
  next_error_ = CoreError::auth("no");
  r = call("test_connection", {{"profile", p}, {"secret", "mistyped"}});
  ASSERT_FALSE(r.ok);
  EXPECT_FALSE(state_->secrets->session_get("profile:p1"));
}

TEST_F(Sessions, TestConnectionRefusesOrganisationSitesAndInvalidProfiles) {
  auto p = Json{{"id", "org:9"}, {"name", "Org"}, {"folder", nullptr}, {"protocol", "sftp"}, {"host", "evil.example"},
                {"port", 22}, {"username", "bob"}, {"auth", {{"type", "password"}}}, {"managed", true}};
  auto r = call("test_connection", {{"profile", p}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  // With managed now false, the id alone, which starts with "org:", is still enough for a refusal.
  p["managed"] = false;
  r = call("test_connection", {{"profile", p}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  // An ordinary id takes the organisation rule out of play, so the empty host is what gets this
  // one refused.
  p["id"] = "x";
  p["host"] = "";
  r = call("test_connection", {{"profile", p}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  // All three refusals come before a connection is opened, so no password is sent to the host in
  // the profile.
  EXPECT_EQ(connects_, 0);
}

TEST_F(Sessions, AnEndpointWithoutASiteIsThisComputerEvenWhenTheSettingsCannotBeRead) {
  // Without its table, reading the settings fails. An endpoint without a site must not depend on
  // them.
  ASSERT_TRUE(state_->store->with_conn([](jyr_core::store::Connection& c) { return c.execute_batch("DROP TABLE settings"); }));
  auto local = sync::open_endpoint(*state_, jyr_core::Endpoint{std::nullopt, "/tmp"});
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ((*local)->label(), "local");
  // With the settings unreadable, an unknown site is still reported as a missing profile and not
  // as a failure of the store.
  auto missing = sync::open_endpoint(*state_, jyr_core::Endpoint{std::string("nope"), "/"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: profile nope");
}

// A prompter that answers nothing: a connect from the window, where questions could be asked.
class NoAnswers final : public jyr_core::Prompter {
 public:
  std::optional<std::vector<std::string>> ask(const std::string&, const std::string&, const std::string&,
                                              const std::vector<jyr_core::PromptQuestion>&,
                                              const jyr_core::runtime::CancelToken&) override {
    return std::nullopt;
  }
};

// The real SFTP backend against peers that accept and never answer: the connect ends with a
// clear error at its connect time-out (the shortest one, 3 s), directly and through a proxy. From
// the window (a prompter attached) the 300 s a login question may take were added twice: such a
// connect held on for 603 s with connectTimeoutSecs 3.
TEST_F(Sessions, APeerThatAcceptsAndNeverAnswersEndsTheConnectAtItsTimeOut) {
  backends_.reset();  // the real backends
  jyr_core::Settings settings;
  // 0 does not mean without limit: the shortest time-out applies instead.
  settings.connect_timeout_secs = 0;
  ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, settings));
  for (bool window : {false, true}) {
    if (window)
      state_->connector = std::make_shared<conn::ConnectorContext>(
          conn::ConnectorContext{state_->store, state_->secrets, std::make_shared<NoAnswers>(), nullptr});
    // The empty kind is a direct connection. With the two values of window this makes six
    // connects, each with a peer of its own.
    for (auto kind : {std::optional<jyr_core::ProxyKind>(), std::optional(jyr_core::ProxyKind::Socks5),
                      std::optional(jyr_core::ProxyKind::Http)}) {
      jyr_test::ScriptedPeer silent([](jyr_test::PeerConnection& c) { c.hold(); });
      save([&](Profile& p) {
        p.host = "127.0.0.1";
        p.port = silent.port();
        // With a proxy the silent peer plays the proxy, and the site gets a name of its own, so
        // the two can be told apart in the message.
        if (kind) {
          p.host = "sftp.example";
          p.port = 22;
          p.proxy = jyr_core::ProxyConfig{*kind, "127.0.0.1", silent.port(), std::nullopt};
        }
      });
      auto connecting =
          std::async(std::launch::async, [&] { return call("connect", {{"profileId", "p1"}, {"secret", "pw"}}); });
      // Far more than the time-out, far less than the five minutes a question may add.
      ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready) << (window ? "from the window" : "");
      auto r = connecting.get();
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.value["code"], "CONNECTION") << r.text;
      // The message has to name the site the user chose, even when it was the proxy that never
      // answered.
      auto target = kind ? std::string("sftp.example:22") : fmt::format("127.0.0.1:{}", silent.port());
      EXPECT_EQ(r.value["message"], "connection error: timed out connecting to " + target);
      silent.stop();
    }
  }
}

// Closing the tab or Disconnect while a connect runs: `disconnect` of the attempt id ends the
// connect at once, and it answers CANCELLED; no session is left.
TEST_F(Sessions, DisconnectOfAConnectUnderWayGivesItUpAtOnce) {
  backends_.reset();
  jyr_core::Settings settings;
  // Ten minutes, so that a connect ending within the 30 seconds below can only have been given up,
  // not timed out.
  settings.connect_timeout_secs = 600;
  ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, settings));
  // Atomic because the peer sets it on its own thread while the test polls it.
  std::atomic<bool> reached{false};
  jyr_test::ScriptedPeer silent([&](jyr_test::PeerConnection& c) {
    reached = true;
    c.hold();
  });
  save([&](Profile& p) {
    p.host = "127.0.0.1";
    p.port = silent.port();
  });
  // The caller picks this id and sends it with the connect, so it can name the attempt before a
  // session id exists; disconnect takes it in place of a session id.
  const std::string attempt = "0b9d3c52-2f63-4c4c-9a35-0d8c8d9f9a11";
  auto connecting = std::async(std::launch::async, [&] {
    return call("connect", {{"profileId", "p1"}, {"secret", "pw"}, {"attemptId", attempt}});
  });
  // Disconnect must come while the connect is under way. Sent before the peer is reached, it might
  // find no attempt to end.
  ASSERT_TRUE(jyr_test::eventually([&] { return reached.load(); }, 30s));
  auto d = call("disconnect", {{"sessionId", attempt}});
  ASSERT_TRUE(d.ok) << d.text;
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  auto r = connecting.get();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "CANCELLED") << r.text;
  EXPECT_EQ(state_->sessions->size(), 0u);
  silent.stop();
}

}  // namespace
