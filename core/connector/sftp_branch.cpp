#include "core/connector/backends.hpp"
#include "core/fs/sftp/sftp_fs.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_sftp(const SftpParams& params, const runtime::CancelToken& token) {
  // The connect time-out bounds the network steps; the SSH backend stops the clock while a login
  // question waits for the person (up to 300 s), and the token ends the connect at once.

  fs::sftp::ConnectParams p;
  p.host = params.host;
  p.port = params.port;
  p.user = params.username;
  p.login = params.login;
  p.route = params.route;
  p.prompter = params.prompter;
  p.known = params.known_hosts;
  p.timeout = params.connect_timeout;
  p.cancel = token;
  auto fs = fs::sftp::connect(std::move(p));
  if (!fs) return fail(fs.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*fs));
}

}  // namespace jyr_core::connector
