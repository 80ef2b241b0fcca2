#include "core/connector/backends.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_s3(const S3Params&, const runtime::CancelToken&) {
  return fail(backend_unavailable("S3"));
}

}  // namespace jyr_core::connector
