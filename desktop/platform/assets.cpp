#include "desktop/platform/assets.hpp"

#include <zlib.h>

#include "desktop/platform/bridge.hpp"

namespace jyr_transfer_lib::platform {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  std::uint8_t buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended inside the stream
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

namespace {

SchemeResponse text_response(int status, std::string_view text) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

SchemeResponse serve_asset(std::span<const Asset> table, std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD" && !method.empty()) return text_response(405, "method not allowed");
  const Asset* a = find_asset(table, path);
  if (!a) return text_response(404, "not found");
  auto body = gunzip(a->gzip);
  if (!body) return text_response(500, "damaged asset");
  SchemeResponse r;
  r.status = 200;
  r.content_type = std::string(a->content_type);
  r.headers = {{"Content-Security-Policy", std::string(bridge::content_security_policy())},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"}};
  if (method != "HEAD") r.body = std::move(*body);
  return r;
}

}  // namespace jyr_transfer_lib::platform
