/*
 * Opens one of the user's own computers through DeviceFs and returns it as a FileSystem, passing a
 * connect error through unchanged.
 */
#include "core/connector/backends.hpp"
#include "core/fs/device/device.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_device(const DeviceParams& params, const runtime::CancelToken&) {
  auto dev = fs::device::DeviceFs::connect(params.call_url, params.token, params.name, params.connect_timeout);
  if (!dev) return fail(dev.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*dev));
}

}  // namespace jyr_core::connector
