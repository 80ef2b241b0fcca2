/*
 * Lets a gtest fixture drive the desktop's session commands against a live server. SetUp reads the
 * peer's env file and builds the application state and a test app over it; after that a test
 * stores the site's profile, connects through the commands and works on the returned session's
 * file system. The `sites` functions only name env keys, so addresses and logins are looked up
 * when a test runs. The work folder's path, remembered on first use, tells TearDown whether
 * anything on the server has to be removed.
 */
#include "tests/support/peer_sessions.hpp"

#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/net/tcp.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/known_hosts.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/peers.hpp"

namespace jyr_test {

using jyr_core::Json;
using jyr_core::Profile;
using jyr_core::Protocol;
using namespace jyr_transfer_lib;
namespace conn = jyr_core::connector;

namespace sites {

PeerSite sftp() {
  PeerSite s{"sftp", "sshd", Protocol::Sftp, "SSHD_HOST", "SSHD_PORT", "SSHD_USER", "SSHD_PASSWORD"};
  s.base_key = "SSHD_ROOT";
  return s;
}

PeerSite ftp() {
  PeerSite s{"ftp", "vsftpd", Protocol::Ftp, "VSFTPD_HOST", "VSFTPD_PLAIN_PORT", "VSFTPD_USER", "VSFTPD_PASSWORD"};
  s.base_key = "VSFTPD_ROOT";
  return s;
}

PeerSite ftps_explicit() {
  // Same server, login and root as the plain row; only the port and the CA differ.
  PeerSite s = ftp();
  s.name = "ftps";
  s.protocol = Protocol::Ftps;
  s.port_key = "VSFTPD_EXPLICIT_PORT";
  s.ca_key = "VSFTPD_CA_FILE";
  return s;
}

// With no base_key, base() is empty and a work folder becomes "/jyr-s3-...", whose first path part
// is the bucket.
PeerSite s3() {
  PeerSite s{"s3", "s3rver", Protocol::S3, "S3RVER_HOST", "S3RVER_PORT", "S3RVER_ACCESS_KEY", "S3RVER_SECRET_KEY"};
  s.ca_key = "S3RVER_CA_FILE";
  s.notices_drop = false;
  s.checks_secret = false;
  return s;
}

PeerSite webdav() {
  PeerSite s{"webdav", "webdav", Protocol::Webdav, "WEBDAV_HOST", "WEBDAV_PORT", "WEBDAV_USER", "WEBDAV_PASS"};
  s.contacts_on_connect = false;
  s.notices_drop = false;
  return s;
}

}  // namespace sites

std::uint16_t unused_port() {
  // Port 0 lets the kernel pick a free one. The listener closes when `l` goes out of scope, after
  // its port has been read.
  auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
  if (!l) return 1;  // port 1 is never served on a test machine either
  return (*l)->local_port();
}

std::string site_name(const ::testing::TestParamInfo<PeerSite>& info) { return info.param.name; }

void PrintTo(const PeerSite& site, std::ostream* os) { *os << site.name; }

void SiteSessions::SetUp() {
  auto e = jyr_test::peer_env(site_.peer);
  // A failed ASSERT leaves SetUp at once with state_ still null, which TearDown checks before
  // touching anything.
  ASSERT_TRUE(e) << e.error();
  env_ = *e;
  if (!site_.ca_key.empty()) ::setenv("SSL_CERT_FILE", env_.at(site_.ca_key).c_str(), 1);
  auto opened = jyr_core::store::Store::open(dir_.path());
  ASSERT_TRUE(opened) << opened.error().display();
  state_ = std::make_shared<AppState>();
  state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
  state_->secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
  state_->org = std::make_shared<org::OrgState>();
  // The connector shares the state's store and secrets, so a password put into state_->secrets is
  // there for connections made through either.
  state_->connector =
      std::make_shared<conn::ConnectorContext>(conn::ConnectorContext{state_->store, state_->secrets, nullptr, nullptr});
  state_->sessions = std::make_shared<SessionRegistry>();
  app_ = std::make_unique<jyr_test::TestApp>(state_);
  commands::register_session_commands(app_->app);
  commands::register_known_host_commands(app_->app);
}

// The connections end here, on the test's thread, before the process winds down: a session whose
// last reference went with a finishing command task would otherwise close while the libraries
// below are being torn down at exit. The work folder goes through a connection of its own, so a
// test that cut or closed its sessions still leaves nothing behind.
void SiteSessions::TearDown() {
  if (!state_) return;
  for (auto& s : state_->sessions->take_all()) (void)s.fs->close();
  // No work folder was made, so there is nothing to remove and no need to connect.
  if (!work_) return;
  // The test may have stored "site" with another port or a wrong user name. Saving without an edit
  // gives a profile with the peer's real values, and the right password is set for its id before
  // connecting.
  auto profile = save();
  state_->secrets->session_set(jyr_core::secret_keys::profile(profile.id), password());
  auto fs = conn::connect(*state_->connector, profile);
  // A server that cannot be reached now is no test failure: the folder stays, and work_folder()
  // removes it when the same test next runs.
  if (!fs) return;
  (void)(*fs)->remove_all(*work_);
  (void)(*fs)->close();
}

std::uint16_t SiteSessions::port() const { return static_cast<std::uint16_t>(std::stoi(env_.at(site_.port_key))); }

// The id is fixed, so connect_site and TearDown can rely on "site". A failed save is reported, but
// the profile is still returned.
Profile SiteSessions::save(std::uint16_t port, const std::function<void(Profile&)>& edit) {
  Profile p;
  p.id = "site";
  p.name = "Test " + site_.name;
  p.protocol = site_.protocol;
  p.host = host();
  p.port = port ? port : this->port();
  p.username = env_.at(site_.user_key);
  p.auth = jyr_core::auth_mode::Password{};
  // Runs after all defaults are in place, so an edit can override any of them, the port included.
  if (edit) edit(p);
  EXPECT_TRUE(jyr_core::store::save_profile(*state_->store, p, 1));
  return p;
}

void SiteSessions::save_with_wrong_login() {
  // Where the server checks passwords the stored profile stays correct, and the test itself must
  // pass wrong_password() as the secret. Otherwise the user "bob", say, is stored as "wrong-bob".
  save(0, [&](Profile& p) {
    if (!site_.checks_secret) p.username = "wrong-" + p.username;
  });
}

jyr_test::CommandAnswer SiteSessions::call(const std::string& name, Json args) {
  return jyr_test::call_command(app_->app, name, std::move(args));
}

jyr_test::CommandAnswer SiteSessions::connect_site(Json args) {
  args["profileId"] = "site";
  // `args` is copied here, not moved, because the second connect below needs it again.
  auto r = call("connect", args);
  if (r.ok || r.value.value("code", "") != "AUTH_HOSTKEY_UNKNOWN") return r;
  // These values come from the refused connect's own answer, so the key that gets trusted is the
  // one the server has just shown.
  auto trusted = call("trust_host_key", {{"host", r.value["host"]},
                                         {"port", r.value["port"]},
                                         {"algorithm", r.value["algorithm"]},
                                         {"fingerprint", r.value["fingerprint"]}});
  EXPECT_TRUE(trusted.ok) << trusted.text;
  return call("connect", args);
}

std::shared_ptr<jyr_core::fs::FileSystem> SiteSessions::session_backend(const std::string& session_id) {
  // The expectation does not stop the test: a caller gets null after a failure and must check
  // before using it.
  auto fs = commands::session_fs(*state_, session_id);
  EXPECT_TRUE(fs) << fs.error().display();
  return fs ? *fs : nullptr;
}

std::string SiteSessions::base() const {
  // Trailing slashes go so that callers can append "/name": "/srv/" becomes "/srv", and a lone "/"
  // becomes empty.
  if (site_.base_key.empty()) return "";
  std::string b = env_.at(site_.base_key);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string SiteSessions::work_folder(jyr_core::fs::FileSystem& fs) {
  // Later calls return the same path without using `fs`, so it does not matter which session asks.
  if (work_) return *work_;
  // Lower-case letters, digits and hyphens: a valid bucket name as well as a folder name.
  // The row's name first: rows of one table run side by side on one server.
  std::string name = "jyr-" + site_.name + "-";
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A parameterised test's name ends in "/" and its parameter, which is cut off here; with no
  // slash the whole name is used. "Lists_Files/sftp" on the sftp row gives "jyr-sftp-lists-files".
  for (char c : test.substr(0, test.find('/'))) {
    // std::isalnum and std::tolower are undefined for negative values, which a plain char may
    // hold.
    unsigned char u = static_cast<unsigned char>(c);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  // S3 allows bucket names of at most 63 characters. Tests of one row must therefore differ within
  // what is left after the prefix.
  name = name.substr(0, 60);
  std::string path = base() + "/" + name;
  (void)fs.remove_all(path);  // left over from a run that was killed
  auto made = fs.mkdir(path);
  EXPECT_TRUE(made) << made.error().display();
  // Remembered even when mkdir failed, so TearDown still tries to clear the path.
  work_ = path;
  return path;
}

std::string SiteSessions::missing_folder() const { return base() + "/jyr-no-such-folder"; }

jyr_core::Result<std::uint64_t> put_text(jyr_core::fs::FileSystem& fs, const std::string& path, const std::string& text) {
  jyr_core::fs::SpanReader r(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The token is a fresh one that no caller holds, so a test cannot cancel this transfer.
  return fs.upload(path, 0, r, jyr_core::runtime::CancelToken());
}

std::string get_text(jyr_core::fs::FileSystem& fs, const std::string& path) {
  jyr_core::fs::BytesWriter sink;
  auto n = fs.download(path, 0, sink, jyr_core::runtime::CancelToken());
  // The error takes the place of the content, so a comparison with the expected text fails and
  // prints the reason.
  if (!n) return "<" + n.error().display() + ">";
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

}  // namespace jyr_test
