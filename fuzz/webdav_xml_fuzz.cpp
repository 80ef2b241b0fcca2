// WebDAV multistatus replies, and the hrefs and dates inside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fs/http/http.hpp"
#include "core/fs/webdav/webdav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  using namespace jyr_core::fs;
  auto m = webdav::parse_multistatus(doc);
  for (const auto& r : m.records) (void)http::href_path(r.href);
  (void)http::href_path(doc);
  (void)http::parse_http_date(doc);
  return 0;
}
