/*
 * Opens a WebDAV site through WebDavFs, over TLS or plain HTTP as params.https says, and returns
 * it as a FileSystem or passes its error on.
 */
#include "core/connector/backends.hpp"
#include "core/fs/webdav/webdav.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_webdav(const WebDavParams& params, const runtime::CancelToken&) {
  auto dav = fs::webdav::WebDavFs::connect(params.host, params.port, params.https, params.username, params.password,
                                           params.connect_timeout);
  if (!dav) return fail(dav.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*dav));
}

}  // namespace jyr_core::connector
