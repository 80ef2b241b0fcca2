#include "core/connector/backends.hpp"
#include "core/fs/ftp/ftp_fs.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_ftp(const FtpParams& params, const runtime::CancelToken& token) {
  std::optional<ProxyConfig> proxy;
  std::optional<std::string> proxy_password;
  if (params.proxy) {
    proxy = ProxyConfig{params.proxy->kind, params.proxy->host, params.proxy->port, params.proxy->username};
    proxy_password = params.proxy->password;
  }
  // A profile that does not say uses passive mode, the mode that works behind NAT and firewalls.
  auto fs = fs::ftp::connect(params.protocol, params.host, params.port, params.username, params.password,
                             params.passive_mode.value_or(true), std::move(proxy), std::move(proxy_password),
                             params.connect_timeout, token);
  if (!fs) return fail(fs.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*fs));
}

}  // namespace jyr_core::connector
