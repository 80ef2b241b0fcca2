#include "core/connector/backends.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_webdav(const WebDavParams&, const runtime::CancelToken&) {
  return fail(backend_unavailable("WebDAV"));
}

}  // namespace jyr_core::connector
