// FTP listing lines and replies from a hostile server: the input is split into lines and read
// as MLSD, as LIST, and as control-connection replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/ftp/listing.hpp"
#include "core/fs/ftp/reply.hpp"
#include "core/log/logger.hpp"

// The listings' warnings about what they leave out would be most of the run: none are written.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jyr_core::log::install(*jyr_core::log::Filter::parse("error"), {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  namespace ftp = jyr_core::fs::ftp;
  for (const auto& e : ftp::detail::parse_listing_at(lines, "/d", true, 1700000000)) {
    if (!ftp::detail::is_safe_name(e.name)) __builtin_trap();
  }
  for (const auto& e : ftp::detail::parse_listing_at(lines, "/d/", false, 1700000000)) {
    if (!ftp::detail::is_safe_name(e.name) || e.path != "/d/" + e.name) __builtin_trap();
  }
  ftp::ReplyReader reader;
  for (const auto& line : lines) {
    auto r = reader.feed(line);
    if (!r) {
      reader = ftp::ReplyReader();
      continue;
    }
    if (*r) {
      if (auto e = ftp::parse_mlst_reply((*r)->lines, "/d", "n"); e && e->path != "/d/n") __builtin_trap();
      auto err = ftp::ClientError::from_reply(**r);
      (void)ftp::map_error(err);
      (void)ftp::offers_mlsd(**r);
      (void)ftp::parse_pwd((*r)->text());
      (void)ftp::parse_epsv((*r)->text());
      (void)ftp::parse_pasv((*r)->text());
    }
  }
  return 0;
}
