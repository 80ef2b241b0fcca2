#include "core/records/profile.hpp"

#include "core/text.hpp"
#include "core/white_space.hpp"

namespace jyr_core {

std::string_view protocol_text(Protocol p) {
  switch (p) {
    case Protocol::Sftp: return "sftp";
    case Protocol::Ftp: return "ftp";
    case Protocol::Ftps: return "ftps";
    case Protocol::FtpsImplicit: return "ftps_implicit";
    case Protocol::S3: return "s3";
    case Protocol::Webdavs: return "webdavs";
    case Protocol::Webdav: return "webdav";
    case Protocol::Device: return "device";
  }
  return "sftp";
}

bool is_ftp_family(Protocol p) { return p == Protocol::Ftp || p == Protocol::Ftps || p == Protocol::FtpsImplicit; }

std::string_view proxy_kind_text(ProxyKind k) { return k == ProxyKind::Http ? "http" : "socks5"; }

const std::string* key_file_path(const AuthMode& a) {
  const auto* k = std::get_if<auth_mode::KeyFile>(&a);
  return k ? &k->path : nullptr;
}

std::string_view auth_type_text(const AuthMode& a) {
  static constexpr std::string_view names[] = {"password", "key_file", "ask", "anonymous", "agent"};
  return names[a.index()];
}

namespace {

tl::unexpected<CoreError> invalid(const char* msg) { return fail(CoreError::invalid(msg)); }

bool starts_with_http_scheme(std::string_view url) {
  std::string lower;
  lower.reserve(url.size());
  for (char c : url) lower.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

Result<void> check_proxy(const Profile& p) {
  if (!p.proxy) return {};
  if (p.protocol != Protocol::Sftp && !is_ftp_family(p.protocol))
    return invalid("proxies are available for SFTP and FTP sites");
  if (text::is_blank(p.proxy->host) || p.proxy->port == 0) return invalid("the proxy needs a host and port");
  if (p.protocol == Protocol::FtpsImplicit) return invalid("implicit FTPS cannot go through a proxy; use explicit FTPS");
  return {};
}

}  // namespace

Result<void> Profile::validate() const {
  if (text::is_blank(name)) return invalid("profile name is required");
  if (protocol == Protocol::Device) {
    if (managed) return {};
    return invalid("your computers come from your organisation sign-in");
  }
  if (text::is_blank(host)) return invalid("host is required");
  if (text::contains_white_space(host) || host.find('/') != std::string::npos)
    return invalid("host must be a hostname or IP address, without spaces or slashes");
  if (port == 0) return invalid("port must be between 1 and 65535");
  if (web_url && !text::is_blank(*web_url)) {
    std::string_view url = text::trim_unicode(*web_url);
    if (!starts_with_http_scheme(url) || text::contains_white_space(url))
      return invalid("website URL must start with http:// or https://");
  }
  if (managed) return {};

  if (text::is_blank(username) && !std::holds_alternative<auth_mode::Anonymous>(auth)) return invalid("username is required");
  if (std::holds_alternative<auth_mode::Anonymous>(auth)) {
    if (!is_ftp_family(protocol)) return invalid("anonymous login is only available for FTP/FTPS");
    if (jump) return invalid("jump hosts are only available for SFTP");
    return check_proxy(*this);
  }
  if (std::holds_alternative<auth_mode::Agent>(auth) && protocol != Protocol::Sftp)
    return invalid("SSH agent login is only available for SFTP");
  if (jump) {
    if (protocol != Protocol::Sftp) return invalid("jump hosts are only available for SFTP");
    if (text::is_blank(jump->host) || text::is_blank(jump->username) || jump->port == 0)
      return invalid("the jump host needs a host, port and user name");
    if (std::holds_alternative<auth_mode::Ask>(jump->auth) || std::holds_alternative<auth_mode::Anonymous>(jump->auth))
      return invalid("the jump host logs in with a password, key file or SSH agent");
  }
  if (auto r = check_proxy(*this); !r) return r;
  if (const std::string* path = key_file_path(auth)) {
    if (protocol != Protocol::Sftp) return invalid("key file authentication is only available for SFTP");
    if (text::is_blank(*path)) return invalid("key file path is required");
  }
  return {};
}

}  // namespace jyr_core
