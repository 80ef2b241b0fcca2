#pragma once

// The parameter records the connector builds for one backend connection, one per backend
// family. Each backend's connect operation takes its record (core/connector/backends.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/connector/known_hosts.hpp"
#include "core/fs/sftp/login.hpp"
#include "core/prompter.hpp"
#include "core/proxy.hpp"
#include "core/records/profile.hpp"

namespace jyr_core::connector {

// The SSH login, route and known-hosts types are the SSH backend's own (core/fs/sftp/login.hpp).
namespace ssh_login = fs::sftp::ssh_login;
namespace ssh_route = fs::sftp::ssh_route;
using fs::sftp::JumpRoute;
using fs::sftp::SshLogin;
using fs::sftp::SshRoute;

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
