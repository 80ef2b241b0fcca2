// Sessions against a real OpenSSH server: the host-key round trip of a first connect, browsing,
// disconnecting, a proxied route, and the reconnect after the server side drops the connection.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connector/connector.hpp"
#include "core/store/profiles.hpp"
#include "desktop/commands/known_hosts.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::Json;
using jyr_core::Profile;
using namespace jyr_transfer_lib;
namespace conn = jyr_core::connector;

class SshdSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = jyr_test::peer_env("sshd");
    ASSERT_TRUE(e) << e.error();
    env_ = *e;
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<AppState>();
    state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    state_->secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
    state_->org = std::make_shared<org::OrgState>();
    state_->connector =
        std::make_shared<conn::ConnectorContext>(conn::ConnectorContext{state_->store, state_->secrets, nullptr, nullptr});
    state_->sessions = std::make_shared<SessionRegistry>();
    app_ = std::make_unique<jyr_test::TestApp>(state_);
    commands::register_session_commands(app_->app);
    commands::register_known_host_commands(app_->app);
  }

  void save(std::uint16_t port, std::function<void(Profile&)> edit = nullptr) {
    Profile p;
    p.id = "site";
    p.name = "Test server";
    p.protocol = jyr_core::Protocol::Sftp;
    p.host = "127.0.0.1";
    p.port = port;
    p.username = env_.at("SSHD_USER");
    p.auth = jyr_core::auth_mode::Password{};
    if (edit) edit(p);
    ASSERT_TRUE(jyr_core::store::save_profile(*state_->store, p, 1));
  }

  // The connections end here, on the test's thread, before the process winds down: a session
  // whose last reference went with a finishing command task would otherwise close while the
  // libraries below are being torn down at exit.
  void TearDown() override {
    if (!state_) return;
    for (auto& s : state_->sessions->take_all()) (void)s.fs->close();
  }

  jyr_test::CommandAnswer call(const std::string& name, Json args) {
    return jyr_test::call_command(app_->app, name, std::move(args));
  }

  // connect, answered the way the page does: an unknown key is shown, trusted, and tried again.
  Json connect_trusting(std::uint16_t port) {
    auto r = call("connect", {{"profileId", "site"}, {"secret", env_.at("SSHD_PASSWORD")}, {"remember", false}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "AUTH_HOSTKEY_UNKNOWN") << r.text;
    EXPECT_EQ(r.value["host"], "127.0.0.1");
    EXPECT_EQ(r.value["port"], port);
    auto trusted = call("trust_host_key", {{"host", r.value["host"]},
                                           {"port", r.value["port"]},
                                           {"algorithm", r.value["algorithm"]},
                                           {"fingerprint", r.value["fingerprint"]}});
    EXPECT_TRUE(trusted.ok) << trusted.text;
    r = call("connect", {{"profileId", "site"}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }

  std::map<std::string, std::string> env_;
  jyr_test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<jyr_test::TestApp> app_;
};

TEST_F(SshdSessions, AFirstConnectOffersTheKeyThenConnectsListsAndDisconnects) {
  auto port = static_cast<std::uint16_t>(std::stoi(env_.at("SSHD_PORT")));
  save(port, [&](Profile& p) { p.remote_path = env_.at("SSHD_ROOT"); });
  auto session = connect_trusting(port);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["home"], env_.at("SSHD_ROOT"));
  EXPECT_EQ(session["label"], fmt::format("sftp://{}@127.0.0.1:{}", env_.at("SSHD_USER"), port));
  auto id = session["session_id"].get<std::string>();
  auto fs = commands::session_fs(*state_, id);
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_TRUE((*fs)->list(env_.at("SSHD_ROOT")));
  auto d = call("disconnect", {{"sessionId", id}});
  EXPECT_TRUE(d.ok) << d.text;
  EXPECT_FALSE((*fs)->is_alive());
  auto gone = commands::session_fs(*state_, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "this session is no longer connected");
}

TEST_F(SshdSessions, AWrongPasswordIsAnAuthFailure) {
  auto port = static_cast<std::uint16_t>(std::stoi(env_.at("SSHD_PORT")));
  save(port);
  connect_trusting(port);
  auto r = call("connect", {{"profileId", "site"}, {"secret", "wrong"}, {"remember", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_FAILED") << r.text;
  EXPECT_FALSE(*state_->secrets->keychain().get("profile:site"));
}

TEST_F(SshdSessions, ASessionThroughTheSocksProxyWorks) {
  auto socks = jyr_test::peer_env("socks5");
  ASSERT_TRUE(socks) << socks.error();
  auto port = static_cast<std::uint16_t>(std::stoi(env_.at("SSHD_PORT")));
  save(port, [&](Profile& p) {
    p.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Socks5, socks->at("SOCKS5_HOST"),
                                    static_cast<std::uint16_t>(std::stoi(socks->at("SOCKS5_PORT"))), std::nullopt};
  });
  auto session = connect_trusting(port);
  ASSERT_TRUE(session.is_object());
  auto fs = commands::session_fs(*state_, session["session_id"].get<std::string>());
  ASSERT_TRUE(fs);
  EXPECT_TRUE((*fs)->home());
}

TEST_F(SshdSessions, ADroppedConnectionIsReconnectedOnTheNextUse) {
  jyr_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(env_.at("SSHD_PORT"))));
  save(relay.port());
  auto session = connect_trusting(relay.port());
  ASSERT_TRUE(session.is_object());
  auto id = session["session_id"].get<std::string>();
  auto first = commands::session_fs(*state_, id);
  ASSERT_TRUE(first);
  relay.cut();
  for (int i = 0; i < 1000 && (*first)->is_alive(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE((*first)->is_alive());
  auto again = commands::session_fs(*state_, id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_NE(*again, *first);
  EXPECT_TRUE((*again)->home());
  EXPECT_EQ(state_->sessions->get(id)->fs, *again);
}

}  // namespace
