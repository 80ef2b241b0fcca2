#include "core/connector/backends.hpp"
#include "core/fs/sftp/sftp_fs.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_sftp(const SftpParams& params, const runtime::CancelToken&) {
  // One deadline covers the proxy exchange, the handshakes and the logins; a prompter adds the
  // time a person needs to answer.
  auto timeout = std::chrono::steady_clock::duration(params.connect_timeout);
  if (params.prompter) timeout += std::chrono::seconds(300);

  fs::sftp::ConnectParams p;
  p.host = params.host;
  p.port = params.port;
  p.user = params.username;
  p.login = params.login;
  p.route = params.route;
  p.prompter = params.prompter;
  p.known = params.known_hosts;
  p.timeout = timeout;
  auto fs = fs::sftp::connect(std::move(p));
  if (!fs) return fail(fs.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*fs));
}

}  // namespace jyr_core::connector
