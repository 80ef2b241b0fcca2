#include "core/connector/backends.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_sftp(const SftpParams&, const runtime::CancelToken&) {
  return fail(backend_unavailable("SFTP"));
}

}  // namespace jyr_core::connector
