// WebDAV multistatus replies, and the hrefs and dates inside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fs/fs.hpp"
#include "core/fs/http/http.hpp"
#include "core/fs/webdav/webdav.hpp"
#include "core/log/logger.hpp"

// The listings' warnings about what they leave out would be most of the run: none are written.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jyr_core::log::install(*jyr_core::log::Filter::parse("error"), {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  using namespace jyr_core::fs;
  auto m = webdav::parse_multistatus(doc);
  std::string why;
  for (const auto& r : m.records) {
    (void)http::href_path(r.href);
    auto name = webdav::child_name(r.href, "http://127.0.0.1:8080", "/dav/loop", &why);
    // A name that passes is one name below the folder: no separator, nothing to climb with.
    if (name && !is_safe_name(*name)) __builtin_trap();
  }
  (void)webdav::child_name(doc, "https://h", "/", &why);
  (void)http::href_path(doc);
  (void)http::parse_http_date(doc);
  return 0;
}
