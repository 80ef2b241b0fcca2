#include <fmt/format.h>

#include "core/connector/backends.hpp"
#include "core/fs/sftp/sftp_fs.hpp"
#include "core/runtime/deadline.hpp"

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

// A descriptor connected through the proxy to host:port within what is left of the deadline.
Result<int> tunnel(const proxy::ProxyParams& proxy, const std::string& host, std::uint16_t port,
                   std::chrono::steady_clock::time_point deadline, const std::string& target,
                   const runtime::CancelToken& token) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto s = proxy::connect_via_proxy(proxy, host, port, std::max(left, std::chrono::milliseconds(0)), token);
  if (!s) {
    const auto& e = s.error();
    if (e.is(CoreError::Kind::Io) && e.io_error().kind == IoKind::TimedOut) {
      return fail(CoreError::connection(fmt::format("timed out connecting to {}", target)));
    }
    return fail(e);
  }
  return (*s)->release();
}

}  // namespace

Result<std::shared_ptr<fs::FileSystem>> connect_sftp(const SftpParams& params, const runtime::CancelToken& token) {
  // One deadline covers the proxy exchange, the handshakes and the logins; a prompter adds the
  // time a person needs to answer.
  auto timeout = std::chrono::steady_clock::duration(params.connect_timeout);
  if (params.prompter) timeout += std::chrono::seconds(300);
  const auto deadline = runtime::deadline_after(timeout);
  const auto target = fmt::format("{}:{}", params.host, params.port);

  sftp::ConnectParams p;
  p.host = params.host;
  p.port = params.port;
  p.user = params.username;
  p.login = sftp_login(params.login);
  p.prompter = params.prompter;
  p.known = std::make_shared<SftpKnownHosts>(params.known_hosts);

  if (const auto* via = std::get_if<ssh_route::Proxy>(&params.route)) {
    auto fd = tunnel(via->proxy, params.host, params.port, deadline, target, token);
    if (!fd) return fail(fd.error());
    p.route = sftp::ProxiedRoute{*fd};
  } else if (const auto* jump = std::get_if<JumpRoute>(&params.route)) {
    sftp::JumpRoute route{jump->host, jump->username, sftp_login(jump->login), -1, jump->port};
    if (jump->proxy) {
      auto fd = tunnel(*jump->proxy, jump->host, jump->port, deadline, target, token);
      if (!fd) return fail(fd.error());
      route.proxied_fd = *fd;
    }
    p.route = std::move(route);
  } else {
    p.route = sftp::DirectRoute{};
  }
  p.timeout = deadline - std::chrono::steady_clock::now();
  auto fs = sftp::connect(std::move(p));
  if (!fs) return fail(fs.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*fs));
}

}  // namespace jyr_core::connector
