#pragma once

// The error maps of the SSH and SFTP layers: every failure of libssh and of the SFTP client
// becomes a CoreError here, so the command error codes the page sees are decided in one place.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jyr_core::fs::sftp {

// What went wrong in the SSH layer, as far as the map needs to know.
enum class SshFailure {
  Disconnected,      // the session was disconnected or the server closed it
  Timeout,           // connection time-out
  KeepAliveTimeout,  // the keep-alives went unanswered
  ChannelGone,       // a request could not reach the session's I/O thread (it has ended)
  Io,                // an I/O failure of the transport
  Other,             // key exchange, refused requests, channel open failures, protocol errors, ...
};

// SshFailure and its text to a CoreError: Connection for the transport failures, Protocol for
// the rest; the text is kept as given.
CoreError map_ssh_error(SshFailure failure, std::string text);

// An SFTP status reply to a CoreError (the language tag is already dropped):
// 2 NotFound, 3 Permission, 6 and 7 Connection, 8 Protocol "operation not supported: {}",
// anything else Storage "{status name}: {message}".
CoreError map_sftp_status(std::uint32_t code, std::string message);

// "Ok", "Eof", "NoSuchFile", ... for the codes 0 to 8; "Unknown(N)" above.
std::string status_name(std::uint32_t code);

// The SFTP client's own failures.
CoreError sftp_stream_error(std::string text);   // Connection with the text
CoreError sftp_timed_out();                      // Connection "SFTP request timed out"
// An unexpected behaviour: Connection "the connection to the site was lost ({})" when the text
// says "closed", else Protocol with the text.
CoreError sftp_unexpected(std::string text);

}  // namespace jyr_core::fs::sftp
