/*
 * Picks the CoreError kind for each failure: from an enum or status number where there is one, and
 * from the wording where there is only text. The functions hold no state.
 */
#include "core/fs/sftp/errors.hpp"

#include <fmt/format.h>

namespace jyr_core::fs::sftp {

CoreError map_ssh_error(SshFailure failure, std::string text) {
  switch (failure) {
    case SshFailure::Disconnected:
    case SshFailure::Timeout:
    case SshFailure::KeepAliveTimeout:
    case SshFailure::ChannelGone:
    case SshFailure::Io:
      return CoreError::connection(std::move(text));
    case SshFailure::Other:
      break;
  }
  return CoreError::protocol(std::move(text));
}

std::string status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {"Ok",     "Eof",        "NoSuchFile",     "PermissionDenied", "Failure",
                                           "BadMessage", "NoConnection", "ConnectionLost", "OpUnsupported"};
  // The table index is the status code itself, so the order of the names matters; 9 and above fall
  // through to "Unknown(9)".
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("Unknown({})", code);
}

CoreError map_sftp_status(std::uint32_t code, std::string message) {
  switch (code) {
    case 2:
      return CoreError::not_found(std::move(message));
    case 3:
      return CoreError::permission(std::move(message));
    case 6:
    case 7:
      return CoreError::connection(std::move(message));
    case 8:
      return CoreError::protocol(fmt::format("operation not supported: {}", message));
    // Codes 0, 1, 4 and 5 land here too: code 4 with "disk full" becomes storage error "Failure:
    // disk full".
    default:
      return CoreError::storage(fmt::format("{}: {}", status_name(code), message));
  }
}

CoreError sftp_stream_error(std::string text) { return CoreError::connection(std::move(text)); }

CoreError sftp_timed_out() { return CoreError::connection("SFTP request timed out"); }

CoreError sftp_unexpected(std::string text) {
  // The match is a plain, case-sensitive substring search, so rewording a caller's text can change
  // the error kind.
  if (text.find("closed") != std::string::npos)
    return CoreError::connection(fmt::format("the connection to the site was lost ({})", text));
  return CoreError::protocol(std::move(text));
}

}  // namespace jyr_core::fs::sftp
