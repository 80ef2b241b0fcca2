#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace jyr_core {

using Json = nlohmann::ordered_json;

// How a site is reached. The order matters to validation: the FTP family is Ftp..FtpsImplicit,
// proxies are allowed for Sftp..FtpsImplicit.
enum class Protocol { Sftp, Ftp, Ftps, FtpsImplicit, S3, Webdavs, Webdav, Device };

// "sftp", "ftp", "ftps", "ftps_implicit", "s3", "webdavs", "webdav", "device".
std::string_view protocol_text(Protocol p);
bool is_ftp_family(Protocol p);

// How a site or a jump host logs in: a union tagged by "type"; only KeyFile carries data.
namespace auth_mode {
struct Password {
  friend bool operator==(const Password&, const Password&) = default;
};
struct KeyFile {
  std::string path;
  friend bool operator==(const KeyFile&, const KeyFile&) = default;
};
struct Ask {
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct Anonymous {
  friend bool operator==(const Anonymous&, const Anonymous&) = default;
};
struct Agent {
  friend bool operator==(const Agent&, const Agent&) = default;
};
}  // namespace auth_mode

// Alternatives in declaration order: index() is the order of the variants.
using AuthMode = std::variant<auth_mode::Password, auth_mode::KeyFile, auth_mode::Ask, auth_mode::Anonymous,
                              auth_mode::Agent>;

// "password", "key_file", "ask", "anonymous" or "agent".
std::string_view auth_type_text(const AuthMode& a);
// The key-file path, or nullptr for the other logins.
const std::string* key_file_path(const AuthMode& a);

enum class ProxyKind { Socks5, Http };

// "socks5" or "http".
std::string_view proxy_kind_text(ProxyKind k);

struct ProxyConfig {
  ProxyKind kind = ProxyKind::Socks5;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The SSH jump host of an SFTP profile.
struct JumpHost {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  AuthMode auth;

  friend bool operator==(const JumpHost&, const JumpHost&) = default;
};

// One saved site. Field order is the order of the members in its JSON form. Holds no secret:
// passwords and passphrases live in the secret store under keys made from the id.
struct Profile {
  std::string id;
  std::string name;
  std::optional<std::string> folder;
  Protocol protocol = Protocol::Sftp;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  AuthMode auth;
  std::optional<std::string> remote_path;
  std::optional<std::string> local_path;
  std::optional<bool> passive_mode;
  bool favorite = false;
  std::optional<std::string> notes;
  std::optional<std::string> web_url;
  std::optional<std::string> web_root;
  std::optional<ProxyConfig> proxy;
  std::optional<JumpHost> jump;
  std::optional<std::string> region;
  bool managed = false;
  std::uint32_t keep_deleted_days = 0;
  std::optional<std::string> versions_path;

  // Strict readers of the one JSON form (text, or an already parsed value). A failure is
  // `Database` with the reader's message (callers that need another kind re-wrap its text).
  static Result<Profile> parse_json(std::string_view text);
  static Result<Profile> from_json_value(const Json& value);

  // The JSON value: all 21 members in declaration order, absent options as null.
  Json to_json() const;
  // Compact JSON text of to_json().
  std::string serialize_json() const;

  // The checks a profile passes before it is saved or tested; the first failure is `Invalid`
  // with its sentence.
  Result<void> validate() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace jyr_core
