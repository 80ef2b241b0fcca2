#pragma once

// Sites as the file commands meet them: an application state over a temporary database, a site
// profile for the local disk or one of the test peers, a session of it in the registry, and an
// empty work folder on that site for the test alone.
//
//   jyr_test::SiteSessions sites;                      // state(), app() for call_command
//   auto site = sites.open(jyr_test::SiteKind::Sftp);  // needs the sshd peer (PEERS: sshd)
//   ASSERT_TRUE(site) << site.error();
//   call_command(sites.app(), "remote_list", {{"sessionId", site->session_id}, {"path", site->folder}});
//
// The peers: sshd (SFTP, its host keys trusted up front), vsftpd (plain FTP), proftpd (explicit
// FTPS with the test CA, machine listings), s3rver (S3 over TLS
// with the test CA; the work folder is a bucket of its own) and webdav (rclone). The local site is
// a session over this computer's disk in a temporary folder. Every session's profile starts in
// the work folder; `edit` may change the profile (days to keep, versions folder) before it is
// saved. Work folders and sessions go when the object goes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/fs/fs.hpp"
#include "core/records/profile.hpp"
#include "desktop/state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace jyr_test {

enum class SiteKind { Local, Sftp, Ftp, Proftpd, S3, WebDav };

// "local", "sftp", "ftp", "proftpd", "s3", "webdav": for test names.
std::string site_kind_name(SiteKind kind);

struct OpenSite {
  SiteKind kind;
  std::string profile_id;
  std::string session_id;
  std::string folder;  // the empty work folder, in the site's own path form
  std::shared_ptr<jyr_core::fs::FileSystem> fs;  // the session's backend
};

// Writes a whole file through a backend; the error's display text on failure.
tl::expected<void, std::string> put_file(jyr_core::fs::FileSystem& fs, const std::string& path,
                                         const std::string& content);
// The whole file read through a backend, or "<error text>".
std::string file_content(jyr_core::fs::FileSystem& fs, const std::string& path);

class SiteSessions {
 public:
  // A state with store, in-memory keychain, organisation state, connector and session registry,
  // and an application over a headless host with every command registered.
  SiteSessions();
  ~SiteSessions();
  SiteSessions(const SiteSessions&) = delete;
  SiteSessions& operator=(const SiteSessions&) = delete;

  jyr_transfer_lib::AppState& state() { return *state_; }
  const std::shared_ptr<jyr_transfer_lib::AppState>& shared_state() const { return state_; }
  jyr_transfer_lib::AppHandle& app() { return test_app_->app; }
  jyr_transfer_lib::platform::HeadlessHost& host() { return test_app_->host; }
  // A folder of the test's own on this computer's disk.
  const std::filesystem::path& scratch() const { return scratch_.path(); }

  // Saves a profile of that kind under `profile_id`, makes its work folder and connects a session.
  tl::expected<OpenSite, std::string> open(SiteKind kind, const std::string& profile_id = "site",
                                           const std::function<void(jyr_core::Profile&)>& edit = {});

  // The profile open() would save for the kind, starting in `folder`, with its secret put into
  // the keychain (for connections the commands make themselves, such as a search's).
  tl::expected<jyr_core::Profile, std::string> site_profile(SiteKind kind, const std::string& profile_id,
                                                            const std::string& folder);

 private:
  tl::expected<std::string, std::string> make_work_folder(SiteKind kind, jyr_core::fs::FileSystem& fs);

  TempDir db_{"jyr-sites-db"};
  TempDir scratch_{"jyr-sites"};
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
  std::unique_ptr<TestApp> test_app_;
  struct Made {
    std::shared_ptr<jyr_core::fs::FileSystem> fs;
    std::string folder;
  };
  std::vector<Made> made_;
};

}  // namespace jyr_test
