#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/host.hpp"

// The pages of the program, embedded gzip-compressed at build time (cmake/embed_assets.cmake)
// and served over the program's own scheme.
namespace jyr_transfer_lib::platform {

struct Asset {
  std::string_view path;          // relative to the page root, "index.html", "assets/app-1a2b.js"
  std::string_view content_type;  // by the file's extension
  std::string_view sha256;        // of the uncompressed file
  std::span<const std::uint8_t> gzip;
};

// The page built from ui/ (or the fixture page of the tests where ui/ is not part of the tree).
std::span<const Asset> ui_assets();

// The asset at a request path ("/" and "" are "index.html"; a query or fragment is ignored), or null.
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path);

// Inflates gzip data; nothing when it is not whole, valid gzip.
std::optional<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> data);

// The scheme's answer for a request path: the asset inflated, with its content type and the
// pages' content security policy; 404 for a path the table does not hold; 405 for a method other
// than GET or HEAD.
SchemeResponse serve_asset(std::span<const Asset> table, std::string_view method, std::string_view request_path);

}  // namespace jyr_transfer_lib::platform
