#pragma once

// The JSON description of the profile record and its parts, for the strict record reader.

#include <array>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/records/profile.hpp"

namespace jyr_core::json {

template <>
struct Describe<Protocol> {
  static constexpr auto names = names_of("sftp", "ftp", "ftps", "ftps_implicit", "s3", "webdavs", "webdav", "device");
};

template <>
struct Describe<ProxyKind> {
  static constexpr auto names = names_of("socks5", "http");
};

template <>
struct Describe<auth_mode::KeyFile> {
  static constexpr std::string_view name = "KeyFile";
  static constexpr auto fields = std::tuple{path_field("path", &auth_mode::KeyFile::path)};
};

template <>
struct Describe<AuthMode> {
  static constexpr std::string_view name = "AuthMode";
  static constexpr std::string_view tag = "type";
  static constexpr auto names = names_of("password", "key_file", "ask", "anonymous", "agent");
};

template <>
struct Describe<ProxyConfig> {
  static constexpr std::string_view name = "ProxyConfig";
  static constexpr auto fields = std::tuple{
      field("kind", &ProxyConfig::kind),
      field("host", &ProxyConfig::host),
      field("port", &ProxyConfig::port),
      field("username", &ProxyConfig::username),  // missing reads as absent; given in the array form
  };
};

template <>
struct Describe<JumpHost> {
  static constexpr std::string_view name = "JumpHost";
  static constexpr auto fields = std::tuple{
      field("host", &JumpHost::host),
      field("port", &JumpHost::port),
      field("username", &JumpHost::username),
      field("auth", &JumpHost::auth),
  };
};

template <>
struct Describe<Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{
      field("id", &Profile::id),
      field("name", &Profile::name),
      field("folder", &Profile::folder),  // missing reads as absent; given in the array form
      field("protocol", &Profile::protocol),
      field("host", &Profile::host),
      field("port", &Profile::port),
      field("username", &Profile::username),
      field("auth", &Profile::auth),
      path_field("remote_path", &Profile::remote_path, optional),
      path_field("local_path", &Profile::local_path, optional),
      field("passive_mode", &Profile::passive_mode, optional),
      field("favorite", &Profile::favorite, defaulted),
      field("notes", &Profile::notes, optional),
      field("web_url", &Profile::web_url, optional),
      path_field("web_root", &Profile::web_root, optional),
      field("proxy", &Profile::proxy, optional),
      field("jump", &Profile::jump, optional),
      field("region", &Profile::region, optional),
      field("managed", &Profile::managed, defaulted),
      field("keep_deleted_days", &Profile::keep_deleted_days, defaulted),
      path_field("versions_path", &Profile::versions_path, optional),
  };
};

}  // namespace jyr_core::json
