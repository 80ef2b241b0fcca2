/*
 * Checks how a site's profile, its secrets and the settings are turned into the parameters a
 * backend is opened with. Most tests swap the real backends for recorders, call connect and then
 * read the recorded parameters, or check that none were recorded. Secrets come from the session or
 * from a fake keychain that counts its lookups, so the tests can also tell when no lookup was
 * made. Device and managed sites additionally go through a fake organisation provider held in the
 * context.
 */
#include <gtest/gtest.h>

#include "core/connector/backends.hpp"
#include "core/connector/connector.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "tests/support/failing_secret_store.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::Profile;
using jyr_core::Protocol;
using jyr_core::connector::ConnectorContext;
using jyr_core::connector::SshLogin;
namespace conn = jyr_core::connector;
namespace auth = jyr_core::auth_mode;
using FsResult = jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>>;

// An organisation provider with fixed answers that counts its calls.
struct FakeOrg : conn::OrgProvider {
  // The Result tells whether the provider could answer, the optional inside it whether it has a
  // login for the site. The default is a successful answer without one.
  jyr_core::Result<std::optional<std::pair<std::string, std::string>>> credentials = std::nullopt;
  // The default address "u" is no usable URL; the test of the unreachable computer depends on
  // that.
  jyr_core::Result<std::pair<std::string, std::string>> endpoint = std::pair<std::string, std::string>{"u", "t"};
  int credential_calls = 0;
  jyr_core::Result<std::optional<std::pair<std::string, std::string>>> site_credentials(const Profile&) override {
    ++credential_calls;
    return credentials;
  }
  jyr_core::Result<std::pair<std::string, std::string>> device_endpoint(const Profile&) override { return endpoint; }
};

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests may use ctx_ without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().display();
    ctx_.store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    auto backend = std::make_unique<jyr_test::FailingSecretStore>();
    // The plain pointer is taken before the backend is moved into Secrets, which owns it from then
    // on. It is valid only while ctx_.secrets lives.
    keychain_ = backend.get();
    ctx_.secrets = std::make_shared<jyr_core::Secrets>(std::move(backend));
  }

  // The id "p1" decides the secret keys used below: "profile:p1", "jump:p1" and "proxy:p1". The
  // name "Site" shows up in the error texts. The port stays 22 for every protocol unless a test
  // changes it.
  static Profile profile(Protocol protocol, jyr_core::AuthMode mode = auth::Password{}) {
    Profile p;
    p.id = "p1";
    p.name = "Site";
    p.protocol = protocol;
    p.host = "files.example";
    p.port = 22;
    p.username = "bob";
    p.auth = std::move(mode);
    return p;
  }

  // Backends that record what they were given and answer a memory backend.
  conn::BackendOverrides recording() {
    // The recorders capture the fixture, so they must not be used after it is gone. Each fills its
    // own optional, which stays empty as long as that backend is not asked for.
    conn::BackendOverrides o;
    o.sftp = [this](const conn::SftpParams& p, const auto&) -> FsResult {
      sftp_ = p;
      return std::make_shared<jyr_test::MemoryFs>();
    };
    o.ftp = [this](const conn::FtpParams& p, const auto&) -> FsResult {
      ftp_ = p;
      return std::make_shared<jyr_test::MemoryFs>();
    };
    o.s3 = [this](const conn::S3Params& p, const auto&) -> FsResult {
      s3_ = p;
      return std::make_shared<jyr_test::MemoryFs>();
    };
    o.webdav = [this](const conn::WebDavParams& p, const auto&) -> FsResult {
      webdav_ = p;
      return std::make_shared<jyr_test::MemoryFs>();
    };
    o.device = [this](const conn::DeviceParams& p, const auto&) -> FsResult {
      device_ = p;
      return std::make_shared<jyr_test::MemoryFs>();
    };
    return o;
  }

  // This writes to the backend directly, past Secrets and its session values. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void keychain_set(const std::string& key, const std::string& value) { ASSERT_TRUE(keychain_->set(key, value)); }
  void set_timeout_secs(std::uint64_t secs) {
    jyr_core::Settings s;
    s.connect_timeout_secs = secs;
    ASSERT_TRUE(jyr_core::store::save_settings(*ctx_.store, s));
  }

  // Members are destroyed in reverse order, so ctx_ lets go of its store before the folder that
  // holds it is removed.
  jyr_test::TempDir dir_;
  ConnectorContext ctx_;
  jyr_test::FailingSecretStore* keychain_ = nullptr;
  std::optional<conn::SftpParams> sftp_;
  std::optional<conn::FtpParams> ftp_;
  std::optional<conn::S3Params> s3_;
  std::optional<conn::WebDavParams> webdav_;
  std::optional<conn::DeviceParams> device_;
};

TEST_F(Connector, TheTimeOutIsAtLeastThreeSecondsAndFollowsTheSettingsAtEveryConnect) {
  conn::ScopedBackends b(recording());
  keychain_set("profile:p1", "pw");
  // 0 and 2 are raised to 3 s, 3 is the edge and 20 passes as it is. The settings are saved anew
  // before each connect with the same context, so a value read once and kept would fail the second
  // half.
  for (auto [secs, want] : {std::pair{0, 3s}, {2, 3s}, {3, 3s}, {20, 20s}}) {
    set_timeout_secs(secs);
    ASSERT_TRUE(conn::connect(ctx_, profile(Protocol::Sftp)));
    EXPECT_EQ(sftp_->connect_timeout, want) << secs;
  }
  jyr_core::Settings huge;
  // In milliseconds this many seconds would be 1000 times too large for 64 bits; the result must
  // stay positive and not wrap around.
  huge.connect_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(conn::connect_timeout(huge), std::chrono::milliseconds(0));
}

TEST_F(Connector, ASessionSecretComesFirstAndSparesTheKeychain) {
  conn::ScopedBackends b(recording());
  ctx_.secrets->session_set("profile:p1", "typed");
  ASSERT_TRUE(conn::connect(ctx_, profile(Protocol::Sftp)));
  EXPECT_EQ(std::get<conn::ssh_login::Password>(sftp_->login).password, "typed");
  // The session value ends the search, so the keychain is not asked even once.
  EXPECT_EQ(keychain_->get_calls, 0);
  // Now both places hold a secret and they differ, which shows that the session wins by order and
  // not because the keychain was empty.
  keychain_set("profile:p1", "remembered");
  ASSERT_TRUE(conn::connect(ctx_, profile(Protocol::Sftp)));
  EXPECT_EQ(std::get<conn::ssh_login::Password>(sftp_->login).password, "typed");
}

TEST_F(Connector, SftpLoginsByMode) {
  conn::ScopedBackends b(recording());
  // key_file without a stored passphrase is no error.
  ASSERT_TRUE(conn::connect(ctx_, profile(Protocol::Sftp, auth::KeyFile{"/k/id"})));
  // Nothing is stored for the site, so the passphrase is absent and not an empty string.
  EXPECT_EQ(sftp_->login, SshLogin(conn::ssh_login::KeyFile{"/k/id", std::nullopt}));
  // agent drops a stored secret and looks nothing up.
  keychain_set("profile:p1", "pw");
  // The key file login above already made lookups, so only the difference from here on counts.
  int before = keychain_->get_calls;
  ASSERT_TRUE(conn::connect(ctx_, profile(Protocol::Sftp, auth::Agent{})));
  EXPECT_EQ(sftp_->login, SshLogin(conn::ssh_login::Agent{}));
  EXPECT_EQ(keychain_->get_calls, before);
  EXPECT_TRUE(sftp_->known_hosts);
  // Without a jump host or a proxy the route is direct.
  EXPECT_TRUE(std::holds_alternative<conn::ssh_route::Direct>(sftp_->route));
}

TEST_F(Connector, RefusalsBeforeAnyNetworkWork) {
  conn::ScopedBackends b(recording());
  struct Case {
    Profile p;
    std::string code;
    std::string message;
  };
  auto ftp_key = profile(Protocol::Ftp, auth::KeyFile{"/k"});
  auto ftp_agent = profile(Protocol::Ftps, auth::Agent{});
  auto jump = profile(Protocol::Sftp, auth::Agent{});
  // The site itself uses an agent, which needs no secret, so a refusal can only come from the jump
  // host's login.
  jump.jump = jyr_core::JumpHost{"jump.example", 2222, "j", auth::Password{}};
  auto jump_anon = profile(Protocol::Sftp, auth::Agent{});
  jump_anon.jump = jyr_core::JumpHost{"jump.example", 22, "j", auth::Anonymous{}};
  for (const auto& c : {
           Case{profile(Protocol::Sftp, auth::Ask{}), "AUTH_PASSWORD_REQUIRED", "a password is required for Site"},
           Case{profile(Protocol::Sftp, auth::Anonymous{}), "INVALID_INPUT", "invalid input: SFTP does not support anonymous login"},
           Case{ftp_key, "INVALID_INPUT", "invalid input: key files and SSH agents are only supported for SFTP"},
           Case{ftp_agent, "INVALID_INPUT", "invalid input: key files and SSH agents are only supported for SFTP"},
           Case{profile(Protocol::Ftp, auth::Password{}), "AUTH_PASSWORD_REQUIRED", "a password is required for Site"},
           Case{profile(Protocol::S3, auth::Anonymous{}), "AUTH_PASSWORD_REQUIRED", "a password is required for Site"},
           Case{profile(Protocol::S3, auth::Agent{}), "AUTH_PASSWORD_REQUIRED", "a password is required for Site"},
           Case{profile(Protocol::Webdav, auth::Password{}), "AUTH_PASSWORD_REQUIRED", "a password is required for Site"},
           Case{jump, "AUTH_PASSWORD_REQUIRED", "a password is required for Site (jump host)"},
           Case{jump_anon, "INVALID_INPUT", "invalid input: SFTP does not support anonymous login"},
       }) {
    auto r = conn::connect(ctx_, c.p);
    ASSERT_FALSE(r) << c.message;
    // The code and the message are compared in the form a command's caller receives, with the jump
    // host case naming which of the two logins lacks its password.
    auto ce = r.error().to_command_error();
    EXPECT_EQ(ce.code, c.code) << c.message;
    EXPECT_EQ(ce.message, c.message);
  }
  // The recorders would have filled these, so empty ones prove that each refusal came before a
  // backend was asked for.
  EXPECT_FALSE(sftp_ || ftp_ || s3_ || webdav_);
}

TEST_F(Connector, AJumpHostWithAProxyReachesTheJumpHostThroughTheProxy) {
  conn::ScopedBackends b(recording());
  auto p = profile(Protocol::Sftp, auth::Agent{});
  p.jump = jyr_core::JumpHost{"jump.example", 2222, "j", auth::Password{}};
  p.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Socks5, "proxy.lan", 1080, std::string("pu")};
  // A secret under another site's id must not find its way into this one.
  ctx_.secrets->session_set("profile:x", "unused");
  // The jump host and the proxy each have a key of their own, built from the site's id, and the
  // two values differ so that a mix-up would show.
  keychain_set("jump:p1", "jpw");
  keychain_set("proxy:p1", "ppw");
  ASSERT_TRUE(conn::connect(ctx_, p));
  // With both set, the proxy sits inside the jump route instead of being a route of its own.
  // std::get throws if the route is of another kind.
  const auto& route = std::get<conn::JumpRoute>(sftp_->route);
  EXPECT_EQ(route.host, "jump.example");
  EXPECT_EQ(route.port, 2222);
  EXPECT_EQ(route.username, "j");
  EXPECT_EQ(route.login, SshLogin(conn::ssh_login::Password{"jpw"}));
  ASSERT_TRUE(route.proxy);
  EXPECT_EQ(route.proxy->host, "proxy.lan");
  EXPECT_EQ(route.proxy->password, "ppw");
  // The target stays the site's host; the jump host appears only in the route.
  EXPECT_EQ(sftp_->host, "files.example");
}

TEST_F(Connector, AJumpHostWithAgentLoginLooksNoJumpSecretUp) {
  conn::ScopedBackends b(recording());
  auto p = profile(Protocol::Sftp, auth::Agent{});
  // Neither login needs a secret and there is no proxy, so the lookup count must stay at zero.
  p.jump = jyr_core::JumpHost{"jump.example", 22, "j", auth::Agent{}};
  ASSERT_TRUE(conn::connect(ctx_, p));
  EXPECT_EQ(keychain_->get_calls, 0);
}

TEST_F(Connector, ProxyUserNamesAreCopiedAsStoredAndOnlyANonEmptyOneLooksUpAPassword) {
  conn::ScopedBackends b(recording());
  keychain_set("profile:p1", "pw");
  keychain_set("proxy:p1", "ppw");
  auto p = profile(Protocol::Sftp);
  // An empty user name and none at all are kept apart: "" arrives as "", and a missing one stays
  // missing. Neither asks for the proxy password, although one is stored.
  p.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Http, "proxy.lan", 3128, std::string()};
  int before = keychain_->get_calls;
  ASSERT_TRUE(conn::connect(ctx_, p));
  const auto& proxied = std::get<conn::ssh_route::Proxy>(sftp_->route).proxy;
  EXPECT_EQ(proxied.username, std::string());
  EXPECT_FALSE(proxied.password);
  EXPECT_EQ(keychain_->get_calls, before + 1);  // the profile secret only

  p.proxy->username.reset();
  ASSERT_TRUE(conn::connect(ctx_, p));
  EXPECT_FALSE(std::get<conn::ssh_route::Proxy>(sftp_->route).proxy.username);

  // A failing keychain on the proxy lookup fails the connect.
  p.proxy->username = "pu";
  // The session secret answers the site's login, so the failing keychain is reached only by the
  // proxy's lookup.
  ctx_.secrets->session_set("profile:p1", "pw");
  keychain_->fail_get = true;
  auto r = conn::connect(ctx_, p);
  ASSERT_FALSE(r);
  // The error is passed on; it is not treated like a password that was never stored.
  EXPECT_TRUE(r.error().is(CoreError::Kind::Secret));
}

TEST_F(Connector, FtpLogins) {
  conn::ScopedBackends b(recording());
  // Anonymous login replaces whatever user name the profile has with fixed values and needs no
  // secret.
  auto anon = profile(Protocol::Ftp, auth::Anonymous{});
  anon.username = "ignored";
  anon.passive_mode = false;
  ASSERT_TRUE(conn::connect(ctx_, anon));
  EXPECT_EQ(ftp_->username, "anonymous");
  EXPECT_EQ(ftp_->password, "guest-access@");
  EXPECT_EQ(ftp_->passive_mode, false);

  // Ask behaves like a password login once the session holds the secret; without one it ends in
  // AUTH_PASSWORD_REQUIRED, as the refusals show for SFTP. The empty user name is handed on as it
  // is.
  auto ask = profile(Protocol::FtpsImplicit, auth::Ask{});
  ask.username = "";
  ask.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Http, "proxy.lan", 3128, std::nullopt};
  ctx_.secrets->session_set("profile:p1", "pw");
  ASSERT_TRUE(conn::connect(ctx_, ask));
  EXPECT_EQ(ftp_->protocol, Protocol::FtpsImplicit);
  EXPECT_EQ(ftp_->username, "");
  EXPECT_EQ(ftp_->password, "pw");
  ASSERT_TRUE(ftp_->proxy);
  EXPECT_EQ(ftp_->proxy->host, "proxy.lan");
}

TEST_F(Connector, S3AndWebDavParameters) {
  conn::ScopedBackends b(recording());
  keychain_set("profile:p1", "secret-key");
  // S3 takes no notice of the key file: the user name is the access key and the stored profile
  // secret is the secret key.
  auto s3 = profile(Protocol::S3, auth::KeyFile{"/unused"});
  s3.username = "AKIA";
  s3.port = 9000;
  s3.region = "eu-west-1";
  ASSERT_TRUE(conn::connect(ctx_, s3));
  EXPECT_EQ(s3_->access_key, "AKIA");
  EXPECT_EQ(s3_->secret_key, "secret-key");
  EXPECT_EQ(s3_->region, "eu-west-1");
  EXPECT_EQ(s3_->port, 9000);

  // The keychain still holds "secret-key" here, so the empty password shows that an anonymous
  // login leaves it alone.
  auto dav = profile(Protocol::Webdavs, auth::Anonymous{});
  ASSERT_TRUE(conn::connect(ctx_, dav));
  EXPECT_TRUE(webdav_->https);
  EXPECT_EQ(webdav_->password, "");
  auto plain = profile(Protocol::Webdav, auth::Password{});
  ASSERT_TRUE(conn::connect(ctx_, plain));
  EXPECT_FALSE(webdav_->https);
  EXPECT_EQ(webdav_->password, "secret-key");
}

TEST_F(Connector, DeviceSitesNeedTheProviderAndIgnoreLoginProxyAndJump) {
  conn::ScopedBackends b(recording());
  // No secret is stored for any of these, so taking the login, the proxy or the jump host into
  // account would make a lookup or fail.
  auto d = profile(Protocol::Device, auth::Ask{});
  d.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Http, "proxy.lan", 3128, std::string("pu")};
  d.jump = jyr_core::JumpHost{"jump.example", 22, "j", auth::Password{}};
  // ctx_.org is still null here, which is what being signed out looks like.
  auto r = conn::connect(ctx_, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "authentication failed: sign in to your organisation to reach your computers");

  auto org = std::make_shared<FakeOrg>();
  org->endpoint = std::pair<std::string, std::string>{"https://org/api/v1/remote/c1/call", "tok"};
  ctx_.org = org;
  ASSERT_TRUE(conn::connect(ctx_, d));
  EXPECT_EQ(device_->call_url, "https://org/api/v1/remote/c1/call");
  EXPECT_EQ(device_->token, "tok");
  EXPECT_EQ(device_->name, "Site");
  EXPECT_EQ(keychain_->get_calls, 0);

  // The provider's own error reaches the caller unchanged.
  org->endpoint = jyr_core::fail(CoreError::invalid("not one of your computers"));
  r = conn::connect(ctx_, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not one of your computers");
}

TEST_F(Connector, ManagedSitesUseTheProvidersCredentialsOrTheirOwn) {
  conn::ScopedBackends b(recording());
  // The profile's own agent login is what the last part must fall back to.
  auto m = profile(Protocol::Sftp, auth::Agent{});
  m.managed = true;
  auto r = conn::connect(ctx_, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "authentication failed: sign in to your organisation to use this site");

  auto org = std::make_shared<FakeOrg>();
  ctx_.org = org;
  // The provider's pair replaces both the user name and the login, so the agent gives way to a
  // password without any keychain lookup.
  org->credentials = std::optional<std::pair<std::string, std::string>>(std::pair{"orguser", "orgpw"});
  ASSERT_TRUE(conn::connect(ctx_, m));
  EXPECT_EQ(sftp_->username, "orguser");
  EXPECT_EQ(sftp_->login, SshLogin(conn::ssh_login::Password{"orgpw"}));
  EXPECT_EQ(keychain_->get_calls, 0);

  // This is a successful answer with no login in it, so the site's own "bob" and agent are used.
  // It is not an error.
  org->credentials = std::optional<std::pair<std::string, std::string>>();
  ASSERT_TRUE(conn::connect(ctx_, m));
  EXPECT_EQ(sftp_->username, "bob");
  EXPECT_EQ(sftp_->login, SshLogin(conn::ssh_login::Agent{}));
}

TEST_F(Connector, AnUnknownIdIsNotFoundAndAnUnreachableComputerFailsItsProbe) {
  auto r = conn::connect_by_id(ctx_, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not found: profile nope");

  // The device backend proves its call address with one call before it is handed out.
  auto p = profile(Protocol::Device, auth::Agent{});
  // No recorder is installed in this test, so the real device backend is opened with the fake
  // provider's default address, and its probe fails.
  ctx_.org = std::make_shared<FakeOrg>();
  r = conn::connect(ctx_, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Connection)) << r.error().display();
}

TEST_F(Connector, ASettingsReadFailureFailsTheConnect) {
  // The agent login needs no secret, so the settings are what is left to fail. Their loss is
  // reported and not covered by a default time-out.
  ASSERT_TRUE(ctx_.store->with_conn([](jyr_core::store::Connection& c) { return c.execute_batch("DROP TABLE settings"); }));
  auto r = conn::connect(ctx_, profile(Protocol::Sftp, auth::Agent{}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Database));
}

}  // namespace
