#pragma once

// Sessions of real sites served by the test peers, for the session tests of every protocol: an
// application state over a fresh database and an in-memory keychain, with the session and
// known-host commands registered, and the peer's site saved as the profile "site".
//
//   class SshdSessions : public jyr_test::SiteSessions {
//    protected:
//     SshdSessions() : SiteSessions(jyr_test::sites::sftp()) {}
//   };
//   TEST_F(SshdSessions, ...) { save(); auto r = connect_site(); ... }
//
// The cases every protocol shares are in tests/support/peer_session_cases.hpp; a test folder
// includes it and instantiates them over the sites its peers serve.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/fs.hpp"
#include "core/records/profile.hpp"
#include "desktop/state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace jyr_test {

// One kind of site that a peer serves, named by the keys of the peer's env file.
struct PeerSite {
  std::string name;  // the row's name in test names ("sftp", "ftps", "s3", "webdav")
  std::string peer;  // the peer (scripts/peers.d) whose env file describes the site
  jyr_core::Protocol protocol = jyr_core::Protocol::Sftp;
  std::string host_key, port_key, user_key, password_key;
  std::string ca_key;    // the test CA that signed the server's certificate; empty for none
  std::string base_key;  // a folder the user may write in; empty: "/" (for S3 the buckets)
  // False where the set-up sends no request (WebDAV): the first file operation is the first
  // contact, so a wrong password or address shows there.
  bool contacts_on_connect = true;
  // False where every request may open a connection of its own (HTTP): a dropped connection
  // leaves the backend alive and the next request connects again.
  bool notices_drop = true;
  // False where the server takes any secret (s3rver does not check SigV4 signatures, only the
  // access key): a wrong login is then a wrong user name.
  bool checks_secret = true;
};

// Test names show the row's name.
void PrintTo(const PeerSite& site, std::ostream* os);

namespace sites {
PeerSite sftp();           // sshd, password login
PeerSite ftp();            // vsftpd without TLS
PeerSite ftps_explicit();  // vsftpd with AUTH TLS
PeerSite s3();             // s3rver over TLS
PeerSite webdav();         // rclone serve webdav, Basic authentication
}  // namespace sites

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
std::uint16_t unused_port();

class SiteSessions : public ::testing::Test {
 protected:
  explicit SiteSessions(PeerSite site) : site_(std::move(site)) {}
  void SetUp() override;
  void TearDown() override;

  const PeerSite& site() const { return site_; }
  const std::string& env(const std::string& key) const { return env_.at(key); }
  std::string host() const { return env_.at(site_.host_key); }
  std::uint16_t port() const;
  std::string password() const { return env_.at(site_.password_key); }

  // Saves the site as profile "site" (password login) on `port` (0: the peer's own), edited.
  jyr_core::Profile save(std::uint16_t port = 0, const std::function<void(jyr_core::Profile&)>& edit = nullptr);
  // Saves it so that the server refuses its login with a wrong password: for a server that takes
  // any secret, with a wrong user name as well.
  void save_with_wrong_login();
  std::string wrong_password() const { return "wrong-" + password(); }
  jyr_test::CommandAnswer call(const std::string& name, jyr_core::Json args);
  // connect of "site", answered the way the page does: an unknown host key is trusted and the
  // connect is tried again, once. `args` adds "secret" and "remember".
  jyr_test::CommandAnswer connect_site(jyr_core::Json args = jyr_core::Json::object());
  // The backend of a session (through commands::session_fs), failing the test when there is none.
  std::shared_ptr<jyr_core::fs::FileSystem> session_backend(const std::string& session_id);

  // A folder of this test's own under the site's writable folder (for S3 a bucket), made on
  // first use through `fs` and removed at the end of the test.
  std::string work_folder(jyr_core::fs::FileSystem& fs);
  // Something that does not exist next to the work folder (for S3 a bucket).
  std::string missing_folder() const;

  std::shared_ptr<jyr_transfer_lib::AppState> state_;

 private:
  std::string base() const;

  PeerSite site_;
  std::map<std::string, std::string> env_;
  jyr_test::TempDir dir_;
  std::unique_ptr<jyr_test::TestApp> app_;
  std::optional<std::string> work_;
};

// The shared cases' fixture, over a table of sites.
class PeerSessions : public SiteSessions, public ::testing::WithParamInterface<PeerSite> {
 protected:
  PeerSessions() : SiteSessions(GetParam()) {}
};

// The row name of a site in parameterised test names.
std::string site_name(const ::testing::TestParamInfo<PeerSite>& info);

// Uploads a text as a file and reads a file back whole ("<error text>" when it fails).
jyr_core::Result<std::uint64_t> put_text(jyr_core::fs::FileSystem& fs, const std::string& path, const std::string& text);
std::string get_text(jyr_core::fs::FileSystem& fs, const std::string& path);

}  // namespace jyr_test
