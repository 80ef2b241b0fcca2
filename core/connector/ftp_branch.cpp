#include "core/connector/backends.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_ftp(const FtpParams&, const runtime::CancelToken&) {
  return fail(backend_unavailable("FTP"));
}

}  // namespace jyr_core::connector
