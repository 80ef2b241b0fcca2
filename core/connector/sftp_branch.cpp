#include "core/connector/backends.hpp"
#include "core/fs/sftp/sftp_fs.hpp"

namespace jyr_core::connector {

namespace {

namespace sftp = fs::sftp;

// The known hosts as the SSH backend asks them.
class SftpKnownHosts final : public sftp::KnownHostsLookup {
 public:
  explicit SftpKnownHosts(std::shared_ptr<connector::KnownHostsLookup> inner) : inner_(std::move(inner)) {}
  sftp::KnownHostVerdict check(const std::string& host, std::uint16_t port, const std::string& algorithm,
                               const std::string& fingerprint) override {
    auto v = inner_->check(host, port, algorithm, fingerprint);
    switch (v.kind) {
      case connector::KnownHostVerdict::Kind::Trusted: return {sftp::KnownHostVerdict::Kind::Trusted, {}};
      case connector::KnownHostVerdict::Kind::Mismatch: return {sftp::KnownHostVerdict::Kind::Mismatch, std::move(v.expected)};
      case connector::KnownHostVerdict::Kind::Unknown: break;
    }
    return {sftp::KnownHostVerdict::Kind::Unknown, {}};
  }
  std::vector<std::pair<std::string, std::string>> trusted(const std::string& host, std::uint16_t port) override {
    return inner_->trusted(host, port);
  }

 private:
  std::shared_ptr<connector::KnownHostsLookup> inner_;
};

sftp::SshLogin sftp_login(const SshLogin& login) {
  if (const auto* p = std::get_if<ssh_login::Password>(&login)) return sftp::PasswordLogin{p->password};
  if (const auto* k = std::get_if<ssh_login::KeyFile>(&login)) return sftp::KeyFileLogin{k->path, k->passphrase};
  return sftp::AgentLogin{};
}

}  // namespace

Result<std::shared_ptr<fs::FileSystem>> connect_sftp(const SftpParams& params, const runtime::CancelToken&) {
  // One deadline covers the proxy exchange, the handshakes and the logins; a prompter adds the
  // time a person needs to answer.
  auto timeout = std::chrono::steady_clock::duration(params.connect_timeout);
  if (params.prompter) timeout += std::chrono::seconds(300);

  sftp::ConnectParams p;
  p.host = params.host;
  p.port = params.port;
  p.user = params.username;
  p.login = sftp_login(params.login);
  p.prompter = params.prompter;
  p.known = std::make_shared<SftpKnownHosts>(params.known_hosts);
  p.timeout = timeout;
  if (const auto* via = std::get_if<ssh_route::Proxy>(&params.route)) {
    p.route = sftp::ProxiedRoute{-1, via->proxy};
  } else if (const auto* jump = std::get_if<JumpRoute>(&params.route)) {
    p.route = sftp::JumpRoute{jump->host, jump->username, sftp_login(jump->login), -1, jump->port, jump->proxy};
  } else {
    p.route = sftp::DirectRoute{};
  }
  auto fs = sftp::connect(std::move(p));
  if (!fs) return fail(fs.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*fs));
}

}  // namespace jyr_core::connector
