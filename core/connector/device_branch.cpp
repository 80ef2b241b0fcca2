#include "core/connector/backends.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_device(const DeviceParams&, const runtime::CancelToken&) {
  return fail(backend_unavailable("device"));
}

}  // namespace jyr_core::connector
