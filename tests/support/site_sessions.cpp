/*
 * Builds an application state over a temporary database and opens sites in it, each with a new
 * work folder on the local disk or a test peer. For a peer, open() uses two connections: the first
 * makes the folder, the second is the session that the application's own connect command makes.
 * That command is given just a profile id, so the secret and the profile must be stored before it
 * runs. Each folder is remembered with the backend that made it, and the destructor cleans up from
 * that list.
 */
#include "tests/support/site_sessions.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

#include "core/connector/connector.hpp"
#include "core/connector/known_hosts.hpp"
#include "core/fs/local.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "desktop/app.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/peers.hpp"

namespace jyr_test {

using jyr_core::Profile;
using jyr_core::Protocol;
namespace conn = jyr_core::connector;

namespace {

// A name no other test of this run uses: lower-case letters and digits, as S3 bucket names
// want them.
std::string unique_name() {
  // The process id separates test programs running side by side, the counter separates calls
  // within one, and 24 bits of salt help when a process id is used again. Process 4711 with salt
  // 0x12cd34 gets jyr4711x0x12cd34 as its first name.
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return fmt::format("jyr{}x{}x{:x}", ::getpid(), counter++, salt & 0xffffff);
}

}  // namespace

std::string site_kind_name(SiteKind kind) {
  switch (kind) {
    case SiteKind::Local: return "local";
    case SiteKind::Sftp: return "sftp";
    case SiteKind::Ftp: return "ftp";
    case SiteKind::Proftpd: return "proftpd";
    case SiteKind::S3: return "s3";
    case SiteKind::WebDav: return "webdav";
  }
  // Reached just by a value outside the enumeration. With no default label, the compiler can warn
  // when a new kind has no case.
  return "unknown";
}

tl::expected<void, std::string> put_file(jyr_core::fs::FileSystem& fs, const std::string& path,
                                         const std::string& content) {
  jyr_core::fs::SpanReader source(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  auto sent = fs.upload(path, 0, source, jyr_core::runtime::CancelToken());
  if (!sent) return tl::unexpected(sent.error().display());
  return {};
}

std::string file_content(jyr_core::fs::FileSystem& fs, const std::string& path) {
  jyr_core::fs::BytesWriter sink;
  auto got = fs.download(path, 0, sink, jyr_core::runtime::CancelToken());
  // The error text takes the place of the content, so a test that compares contents shows the
  // reason in its failure message.
  if (!got) return "<" + got.error().display() + ">";
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

SiteSessions::SiteSessions() {
  auto opened = jyr_core::store::Store::open(db_.path());
  if (!opened) throw std::runtime_error(opened.error().display());
  state_ = std::make_shared<jyr_transfer_lib::AppState>();
  state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
  state_->secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
  state_->org = std::make_shared<jyr_transfer_lib::org::OrgState>();
  // The connector shares the store and the secrets with the state, so both must exist by now. Host
  // keys and passwords that site_profile() puts there are then within its reach.
  state_->connector =
      std::make_shared<conn::ConnectorContext>(conn::ConnectorContext{state_->store, state_->secrets, nullptr, nullptr});
  state_->sessions = std::make_shared<jyr_transfer_lib::SessionRegistry>();
  test_app_ = std::make_unique<TestApp>(state_);
  jyr_transfer_lib::register_commands(test_app_->app);
}

// Results are dropped throughout, so a folder that cannot be removed or a connection already lost
// does not fail the test.
SiteSessions::~SiteSessions() {
  // The work folders go first, through the backends that made them; the connections end here,
  // on the test's thread, not with the last reference of a finishing task.
  for (auto& m : made_) (void)m.fs->remove_all(m.folder);
  for (auto& s : state_->sessions->take_all()) (void)s.fs->close();
  for (auto& m : made_) (void)m.fs->close();
}

// Besides returning the profile, this stores the secret and, for SFTP, the host keys; saving the
// profile is left to the caller. open() calls it twice for a peer under the same id, and the
// second call stores the same values again.
tl::expected<Profile, std::string> SiteSessions::site_profile(SiteKind kind, const std::string& profile_id,
                                                              const std::string& folder) {
  Profile p;
  p.id = profile_id;
  p.name = fmt::format("{} test site", site_kind_name(kind));
  p.auth = jyr_core::auth_mode::Password{};
  p.remote_path = folder;
  // Stays empty for the local site, which therefore gets no keychain entry.
  std::string secret;
  if (kind == SiteKind::Local) {
    // Never connected: the session is made over the local disk directly.
    p.protocol = Protocol::Sftp;
    p.host = "localhost";
    p.port = 22;
    p.username = "nobody";
  } else {
    // Where each peer's env file keeps the address and the login.
    struct Keys {
      const char* peer;
      Protocol protocol;
      const char *host, *port, *user, *secret;
    };
    static const std::map<SiteKind, Keys> kKeys = {
        {SiteKind::Sftp, {"sshd", Protocol::Sftp, "SSHD_HOST", "SSHD_PORT", "SSHD_USER", "SSHD_PASSWORD"}},
        {SiteKind::Ftp, {"vsftpd", Protocol::Ftp, "VSFTPD_HOST", "VSFTPD_PLAIN_PORT", "VSFTPD_USER", "VSFTPD_PASSWORD"}},
        {SiteKind::Proftpd,
         {"proftpd", Protocol::Ftps, "PROFTPD_HOST", "PROFTPD_PORT", "PROFTPD_USER", "PROFTPD_PASSWORD"}},
        {SiteKind::S3,
         {"s3rver", Protocol::S3, "S3RVER_HOST", "S3RVER_PORT", "S3RVER_ACCESS_KEY", "S3RVER_SECRET_KEY"}},
        {SiteKind::WebDav, {"webdav", Protocol::Webdav, "WEBDAV_HOST", "WEBDAV_PORT", "WEBDAV_USER", "WEBDAV_PASS"}},
    };
    // The table holds the names of env entries, not their values. A new peer kind needs a row
    // here, because at() throws for a kind without one.
    const Keys& k = kKeys.at(kind);
    auto env = peer_env(k.peer);
    if (!env) return tl::unexpected(env.error());
    p.protocol = k.protocol;
    p.host = env->at(k.host);
    p.port = static_cast<std::uint16_t>(std::stoi(env->at(k.port)));
    p.username = env->at(k.user);
    secret = env->at(k.secret);
    // The variable belongs to the whole process and is overwritten each time, so the CA file in
    // force is that of the S3 or Proftpd profile prepared last.
    if (kind == SiteKind::S3) ::setenv("SSL_CERT_FILE", env->at("S3RVER_CA_FILE").c_str(), 1);
    if (kind == SiteKind::Proftpd) ::setenv("SSL_CERT_FILE", env->at("PROFTPD_CA_FILE").c_str(), 1);
    if (kind == SiteKind::Sftp) {
      // The SSH handshake settles which type of host key the server shows, so both are stored.
      // With one alone, the connection could meet a key that is not known.
      for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"},
                                    std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}}) {
        auto trusted = conn::trust_host_key(*state_->store, p.host, p.port, algorithm, env->at(key), 1);
        if (!trusted) return tl::unexpected(trusted.error().display());
      }
    }
  }
  if (!secret.empty()) {
    auto stored = state_->secrets->keychain().set(jyr_core::secret_keys::profile(p.id), secret);
    if (!stored) return tl::unexpected(stored.error().display());
  }
  return p;
}

tl::expected<std::string, std::string> SiteSessions::make_work_folder(SiteKind kind, jyr_core::fs::FileSystem& fs) {
  std::string folder;
  // The env lookups are dereferenced directly because open() has already read the same peer's env
  // through site_profile(), which returns an error if that fails.
  switch (kind) {
    case SiteKind::Local: folder = (scratch_.path() / unique_name()).string(); break;
    case SiteKind::Sftp: folder = peer_env("sshd")->at("SSHD_ROOT") + "/" + unique_name(); break;
    case SiteKind::Ftp: folder = peer_env("vsftpd")->at("VSFTPD_ROOT") + "/" + unique_name(); break;
    case SiteKind::Proftpd: folder = peer_env("proftpd")->at("PROFTPD_ROOT") + "/" + unique_name(); break;
    // These folders sit right under the root. For S3 the first part of the path is the bucket, so
    // its name has to keep to what unique_name() produces.
    case SiteKind::S3:
    case SiteKind::WebDav: folder = "/" + unique_name(); break;
  }
  if (auto made = fs.mkdir(folder); !made) {
    return tl::unexpected(fmt::format("cannot make {}: {}", folder, made.error().display()));
  }
  return folder;
}

tl::expected<OpenSite, std::string> SiteSessions::open(SiteKind kind, const std::string& profile_id,
                                                       const std::function<void(Profile&)>& edit) {
  // The work folder is made through a connection of its own, so the session's profile can
  // start in it.
  std::shared_ptr<jyr_core::fs::FileSystem> maker;
  if (kind == SiteKind::Local) {
    maker = std::make_shared<jyr_core::fs::LocalFs>();
  } else {
    // The work folder does not exist yet, so this profile starts at the root. It goes straight to
    // the connector and is not saved.
    auto probe = site_profile(kind, profile_id, "/");
    if (!probe) return tl::unexpected(probe.error());
    auto fs = conn::connect(*state_->connector, *probe);
    if (!fs) return tl::unexpected(fs.error().display());
    maker = *fs;
  }
  auto folder = make_work_folder(kind, *maker);
  if (!folder) return tl::unexpected(folder.error());
  // Recorded as soon as the folder exists, so the destructor removes it even when a later step of
  // open() fails.
  made_.push_back(Made{maker, *folder});

  auto p = site_profile(kind, profile_id, *folder);
  if (!p) return tl::unexpected(p.error());
  // The edit comes before the save, so its changes reach the session. It should leave the id
  // alone: the secret is already filed under profile_id.
  if (edit) edit(*p);
  if (auto saved = jyr_core::store::save_profile(*state_->store, *p, 1); !saved) {
    return tl::unexpected(saved.error().display());
  }

  OpenSite site{kind, p->id, {}, *folder, nullptr};
  // The local site skips the connect command: its session is put into the registry by hand, over a
  // backend separate from the one that made the folder.
  if (kind == SiteKind::Local) {
    site.session_id = fmt::format("local-{}", unique_name());
    site.fs = std::make_shared<jyr_core::fs::LocalFs>();
    state_->sessions->insert(site.session_id, jyr_transfer_lib::Session{*folder, p->id, site.fs});
    return site;
  }
  auto connected = jyr_transfer_lib::commands::connect(*state_, p->id, std::nullopt, false);
  if (!connected) return tl::unexpected(connected.error().display());
  site.session_id = (*connected)["session_id"].get<std::string>();
  // Looks up the backend of the session just made, so the test's own file calls go through that
  // session and not through the maker's connection.
  auto fs = jyr_transfer_lib::commands::session_fs(*state_, site.session_id);
  if (!fs) return tl::unexpected(fs.error().display());
  site.fs = *fs;
  return site;
}

}  // namespace jyr_test
