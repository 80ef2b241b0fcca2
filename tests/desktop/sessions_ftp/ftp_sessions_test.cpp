// Sessions of FTP sites against vsftpd, through the connector's FTP branch.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/connector/connector.hpp"
#include "core/store/profiles.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

using jyr_core::Json;
using jyr_core::Profile;
using namespace jyr_transfer_lib;
namespace conn = jyr_core::connector;

class FtpSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = jyr_test::peer_env("vsftpd");
    ASSERT_TRUE(e) << e.error();
    env_ = *e;
    ::setenv("SSL_CERT_FILE", env_.at("VSFTPD_CA_FILE").c_str(), 1);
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
  }

  void save(jyr_core::Protocol protocol, const std::string& port_key) {
    Profile p;
    p.id = "ftp-site";
    p.name = "FTP test";
    p.protocol = protocol;
    p.host = env_.at("VSFTPD_HOST");
    p.port = static_cast<std::uint16_t>(std::stoi(env_.at(port_key)));
    p.username = env_.at("VSFTPD_USER");
    p.auth = jyr_core::auth_mode::Password{};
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

  std::map<std::string, std::string> env_;
  jyr_test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<jyr_test::TestApp> app_;
};

TEST_F(FtpSessions, AnExplicitFtpsSiteConnectsListsAndDisconnects) {
  save(jyr_core::Protocol::Ftps, "VSFTPD_EXPLICIT_PORT");
  auto r = call("connect", {{"profileId", "ftp-site"}, {"secret", env_.at("VSFTPD_PASSWORD")}, {"remember", true}});
  ASSERT_TRUE(r.ok) << r.text;
  auto id = r.value["session_id"].get<std::string>();
  EXPECT_EQ(*state_->secrets->keychain().get("profile:ftp-site"), env_.at("VSFTPD_PASSWORD"));
  auto fs = commands::session_fs(*state_, id);
  ASSERT_TRUE(fs) << fs.error().display();
  auto listed = (*fs)->list(r.value["home"].get<std::string>());
  EXPECT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(call("disconnect", {{"sessionId", id}}).ok);
  EXPECT_EQ(state_->sessions->size(), 0u);
}

TEST_F(FtpSessions, AWrongPasswordLeavesTheRememberedOneAlone) {
  save(jyr_core::Protocol::Ftp, "VSFTPD_PLAIN_PORT");
  ASSERT_TRUE(state_->secrets->keychain().set("profile:ftp-site", env_.at("VSFTPD_PASSWORD")));
  auto r = call("connect", {{"profileId", "ftp-site"}, {"secret", "wrong"}, {"remember", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_FAILED") << r.text;
  EXPECT_EQ(*state_->secrets->keychain().get("profile:ftp-site"), env_.at("VSFTPD_PASSWORD"));
  r = call("connect", {{"profileId", "ftp-site"}});
  EXPECT_TRUE(r.ok) << r.text;
}

}  // namespace
