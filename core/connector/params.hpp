#pragma once

// The parameter records the connector builds for one backend connection, one per backend
// family. Each backend's connect operation takes its record (core/connector/backends.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/connector/known_hosts.hpp"
#include "core/prompter.hpp"
#include "core/proxy.hpp"
#include "core/records/profile.hpp"

namespace jyr_core::connector {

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

// The SSH jump host in front of a site: reached directly, or through the site's proxy.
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

struct SftpParams {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  SshLogin login;
  SshRoute route;
  std::chrono::milliseconds connect_timeout{20'000};
  std::shared_ptr<Prompter> prompter;               // null: nobody can be asked
  std::shared_ptr<KnownHostsLookup> known_hosts;
};

struct FtpParams {
  Protocol protocol = Protocol::Ftp;  // Ftp, Ftps or FtpsImplicit
  std::string host;
  std::uint16_t port = 21;
  std::optional<bool> passive_mode;
  std::chrono::milliseconds connect_timeout{20'000};
  std::string username;
  std::string password;
  std::optional<proxy::ProxyParams> proxy;
};

struct S3Params {
  std::string host;
  std::uint16_t port = 443;
  std::optional<std::string> region;
  std::string access_key;
  std::string secret_key;
  std::chrono::milliseconds connect_timeout{20'000};
};

struct WebDavParams {
  std::string host;
  std::uint16_t port = 443;
  bool https = true;
  std::string username;
  std::string password;  // empty for anonymous sites
  std::chrono::milliseconds connect_timeout{20'000};
};

struct DeviceParams {
  std::string call_url;
  std::string token;
  std::string name;
  std::chrono::milliseconds connect_timeout{20'000};
};

}  // namespace jyr_core::connector
