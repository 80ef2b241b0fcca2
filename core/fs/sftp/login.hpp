#pragma once

// What an SSH connection is given besides its address: the login of each hop, the route to the
// site (direct, through the site's proxy, or through a jump host) and the known-hosts lookup its
// host-key check asks. The connector builds them from a profile (core/connector/params.hpp
// names them in its own namespace too); the SSH backend (session.hpp) takes them as they are.
//
//   ConnectParams p;                                      // sftp_fs.hpp
//   p.login = ssh_login::Password{secret};
//   p.route = JumpRoute{"jump.example.net", "ann", ssh_login::Agent{}, std::nullopt, 22};

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/proxy.hpp"

namespace jyr_core::fs::sftp {

// The login of one SSH hop.
namespace ssh_login {
struct Password {
  std::string password;
  friend bool operator==(const Password&, const Password&) = default;
};
struct KeyFile {
  std::string path;
  std::optional<std::string> passphrase;  // none: the key is not encrypted (or no passphrase was stored)
  friend bool operator==(const KeyFile&, const KeyFile&) = default;
};
struct Agent {
  friend bool operator==(const Agent&, const Agent&) = default;
};
}  // namespace ssh_login
using SshLogin = std::variant<ssh_login::Password, ssh_login::KeyFile, ssh_login::Agent>;

// The SSH jump host in front of a site: reached directly, or through the site's proxy (which
// then carries the TCP connection to the jump host, never the one to the site).
struct JumpRoute {
  std::string host;
  std::string username;
  SshLogin login;
  std::optional<proxy::ProxyParams> proxy;
  std::uint16_t port = 22;
  friend bool operator==(const JumpRoute&, const JumpRoute&) = default;
};

// How the SSH connection reaches the site.
namespace ssh_route {
struct Direct {
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct Proxy {
  proxy::ProxyParams proxy;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};
}  // namespace ssh_route
using SshRoute = std::variant<ssh_route::Direct, ssh_route::Proxy, JumpRoute>;

// The answer of a known-hosts lookup about a presented key.
struct KnownHostVerdict {
  enum class Kind { Trusted, Unknown, Mismatch };
  Kind kind = Kind::Unknown;
  std::string expected;  // Mismatch: the stored fingerprint

  static KnownHostVerdict trusted() { return {Kind::Trusted, {}}; }
  static KnownHostVerdict unknown() { return {Kind::Unknown, {}}; }
  static KnownHostVerdict mismatch(std::string stored) { return {Kind::Mismatch, std::move(stored)}; }
  friend bool operator==(const KnownHostVerdict&, const KnownHostVerdict&) = default;
};

// The host keys the user has accepted, as the host-key check asks them.
class KnownHostsLookup {
 public:
  virtual ~KnownHostsLookup() = default;
  // Trusted when a stored key of the host and port has the algorithm and exactly the fingerprint;
  // Mismatch (with the stored fingerprint) when one has the algorithm with another fingerprint;
  // Unknown otherwise. Never fails: a failure reads as Unknown.
  virtual KnownHostVerdict check(std::string_view host, std::uint16_t port, std::string_view algorithm,
                                 std::string_view fingerprint) const = 0;
  // The (algorithm, fingerprint) pairs trusted for the host and port, so that a handshake can offer
  // those key types first. Never fails: a failure reads as none. Default: none.
  virtual std::vector<std::pair<std::string, std::string>> trusted(std::string_view host, std::uint16_t port) const {
    (void)host;
    (void)port;
    return {};
  }
};

}  // namespace jyr_core::fs::sftp
