#pragma once

#include <string_view>

namespace jyr_core {

// Which way a transfer goes: to a site, from a site, or from one site to another.
enum class TransferDirection { Upload, Download, Copy };

// "upload", "download" or "copy".
constexpr std::string_view transfer_direction_text(TransferDirection d) {
  switch (d) {
    case TransferDirection::Upload: return "upload";
    case TransferDirection::Download: return "download";
    case TransferDirection::Copy: return "copy";
  }
  return "download";
}

}  // namespace jyr_core
