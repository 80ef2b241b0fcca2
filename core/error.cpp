/*
 * Turns failures into one error value and then into the reply a command gives. Errno values are
 * sorted into I/O kinds, and the factories pack a kind with its strings or its I/O error. The
 * display, debug and retry methods switch on that kind to read the payload back, so factories and
 * readers must agree on what each string slot holds. The conversion to a command error joins these
 * results, and the serializer writes them as JSON.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redact.hpp"

namespace jyr_core {

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name. The last return covers values outside the enumerators.
std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "not_found";
    case IoKind::PermissionDenied: return "permission_denied";
    case IoKind::ConnectionRefused: return "connection_refused";
    case IoKind::ConnectionReset: return "connection_reset";
    case IoKind::ConnectionAborted: return "connection_aborted";
    case IoKind::NotConnected: return "not_connected";
    case IoKind::AddrInUse: return "addr_in_use";
    case IoKind::AddrNotAvailable: return "addr_not_available";
    case IoKind::BrokenPipe: return "broken_pipe";
    case IoKind::AlreadyExists: return "already_exists";
    case IoKind::WouldBlock: return "would_block";
    case IoKind::NotADirectory: return "not_a_directory";
    case IoKind::IsADirectory: return "is_a_directory";
    case IoKind::DirectoryNotEmpty: return "directory_not_empty";
    case IoKind::ReadOnlyFilesystem: return "read_only_filesystem";
    case IoKind::StorageFull: return "storage_full";
    case IoKind::CrossesDevices: return "crosses_devices";
    case IoKind::InvalidInput: return "invalid_input";
    case IoKind::InvalidData: return "invalid_data";
    case IoKind::TimedOut: return "timed_out";
    case IoKind::WriteZero: return "write_zero";
    case IoKind::Interrupted: return "interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected_eof";
    case IoKind::OutOfMemory: return "out_of_memory";
    case IoKind::Other: return "other";
  }
  return "other";
}

// Several codes may share a kind, and unlisted ones become Other. InvalidData, WriteZero and
// UnexpectedEof have no errno here, so they must be set by the code that builds the error.
IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, where a second label for it would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case EXDEV: return IoKind::CrossesDevices;
    case EINVAL:
    case ENAMETOOLONG: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  char buf[256];
  // The GNU function may return a pointer to a fixed string and leave buf untouched, so read the
  // returned pointer and not buf.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  // ENOENT with the context "open" gives "open: No such file or directory (os error 2)"; without a
  // context the text starts at "No such".
  std::string desc = context.empty() ? fmt::format("{} (os error {})", text, err)
                                     : fmt::format("{}: {} (os error {})", context, text, err);
  return IoError{io_kind_from_errno(err), std::move(desc), err};
}

IoError IoError::make(IoKind kind, std::string description) { return IoError{kind, std::move(description), 0}; }

// Slot order matters: second_ holds the algorithm and third_ the fingerprint, and the accessors,
// display, debug and the command error all read them that way.
CoreError CoreError::host_key_unknown(std::string host, std::string algorithm, std::string fingerprint) {
  CoreError e(Kind::HostKeyUnknown, std::move(host));
  e.second_ = std::move(algorithm);
  e.third_ = std::move(fingerprint);
  return e;
}

// Here second_ is the expected key and third_ the one actually shown, so third_ is the presented
// key in both host-key kinds.
CoreError CoreError::host_key_mismatch(std::string host, std::string expected, std::string actual) {
  CoreError e(Kind::HostKeyMismatch, std::move(host));
  e.second_ = std::move(expected);
  e.third_ = std::move(actual);
  return e;
}

// Equality compares trusted_ too, so this error differs from one built without the list unless the
// list is empty.
CoreError CoreError::host_key_unknown(std::string host, std::string algorithm, std::string fingerprint,
                                      std::vector<std::string> trusted_algorithms) {
  CoreError e = host_key_unknown(std::move(host), std::move(algorithm), std::move(fingerprint));
  e.trusted_ = std::move(trusted_algorithms);
  return e;
}

// The port survives only inside the host text: "example.org" and 22 are stored as
// "example.org:22", which key_host_port takes apart again.
CoreError CoreError::host_key_unknown(std::string host, std::uint16_t port, std::string algorithm,
                                      std::string fingerprint) {
  return host_key_unknown(fmt::format("{}:{}", host, port), std::move(algorithm), std::move(fingerprint));
}

CoreError CoreError::host_key_mismatch(std::string host, std::uint16_t port, std::string expected,
                                       std::string actual) {
  return host_key_mismatch(fmt::format("{}:{}", host, port), std::move(expected), std::move(actual));
}

std::optional<std::pair<std::string, std::uint16_t>> CoreError::key_host_port() const {
  if (kind_ != Kind::HostKeyUnknown && kind_ != Kind::HostKeyMismatch) return std::nullopt;
  auto colon = text_.rfind(':');
  // Rejects a missing colon, an empty host, an empty port and more than five port characters. The
  // length limit keeps the sum below at 99999 or less, so it cannot overflow.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text_.size() || text_.size() - colon - 1 > 5) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (std::size_t i = colon + 1; i < text_.size(); ++i) {
    char c = text_[i];
    if (c < '0' || c > '9') return std::nullopt;
    // For "22" the value goes 0, 2, 22. Leading zeros are accepted, so "00022" also gives 22.
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still exceed 16 bits: without this check 70000 would be cast to 4464.
  if (port > 65535) return std::nullopt;
  return std::pair{text_.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// text_ stays empty for this kind; the payload is in io_, which is why display and debug treat Io
// separately.
CoreError CoreError::io(IoError err) {
  CoreError e(Kind::Io, {});
  e.io_ = std::move(err);
  return e;
}

std::string_view CoreError::kind_name(Kind k) {
  switch (k) {
    case Kind::Auth: return "Auth";
    case Kind::Permission: return "Permission";
    case Kind::Path: return "Path";
    case Kind::NotFound: return "NotFound";
    case Kind::HostKeyUnknown: return "HostKeyUnknown";
    case Kind::HostKeyMismatch: return "HostKeyMismatch";
    case Kind::Tls: return "Tls";
    case Kind::Connection: return "Connection";
    case Kind::Protocol: return "Protocol";
    case Kind::Integrity: return "Integrity";
    case Kind::Transfer: return "Transfer";
    case Kind::Storage: return "Storage";
    case Kind::Secret: return "Secret";
    case Kind::Database: return "Database";
    case Kind::Invalid: return "Invalid";
    case Kind::PasswordRequired: return "PasswordRequired";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Io: return "Io";
  }
  return "Io";
}

// Payloads go in unmasked here; to_command_error masks the finished text before it enters the
// reply.
std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Auth: return "authentication failed: " + text_;
    case Kind::Permission: return "permission denied: " + text_;
    case Kind::Path: return "invalid path: " + text_;
    case Kind::NotFound: return "not found: " + text_;
    case Kind::HostKeyUnknown: return fmt::format("unknown host key for {}: {} {}", text_, second_, third_);
    case Kind::HostKeyMismatch:
      return fmt::format("HOST KEY CHANGED for {}: expected {}, got {}. Possible man-in-the-middle attack.", text_,
                         second_, third_);
    case Kind::Tls: return "TLS error: " + text_;
    case Kind::Connection: return "connection error: " + text_;
    case Kind::Protocol: return "protocol error: " + text_;
    case Kind::Integrity: return "integrity check failed: " + text_;
    case Kind::Transfer: return "transfer error: " + text_;
    case Kind::Storage: return "storage error: " + text_;
    case Kind::Secret: return "secret store error: " + text_;
    case Kind::Database: return "database error: " + text_;
    case Kind::Invalid: return "invalid input: " + text_;
    case Kind::PasswordRequired: return "a password is required for " + text_;
    case Kind::Cancelled: return "operation cancelled";
    case Kind::Io: return "I/O error: " + io_.description;
  }
  return {};
}

std::string CoreError::debug() const {
  // Debug text carries payloads verbatim; callers that log it pass it through the masking like any text.
  switch (kind_) {
    case Kind::HostKeyUnknown:
      // Doubled braces print as single ones, and {:?} quotes and escapes each string, so a line
      // break in a payload stays visible as an escape.
      return fmt::format("HostKeyUnknown {{ host: {:?}, algorithm: {:?}, fingerprint: {:?} }}", text_, second_,
                         third_);
    case Kind::HostKeyMismatch:
      return fmt::format("HostKeyMismatch {{ host: {:?}, expected: {:?}, actual: {:?} }}", text_, second_, third_);
    case Kind::Cancelled: return "Cancelled";
    case Kind::Io:
      return fmt::format("Io(Error {{ kind: {}, description: {:?} }})", io_kind_name(io_.kind), io_.description);
    // Covers the kinds with a single text: an auth error with "bad key" prints as Auth("bad key").
    default: return fmt::format("{}({:?})", kind_name(kind_), text_);
  }
}

bool CoreError::retryable() const {
  switch (kind_) {
    case Kind::Connection:
    case Kind::Integrity:
    case Kind::Transfer:
    case Kind::Storage: return true;
    case Kind::Io:
      // Only broken, timed-out or interrupted I/O counts as worth repeating; ConnectionRefused and
      // WouldBlock do not. The wrapping matters: a refusal reported as Kind::Connection is
      // retryable, while the same refusal reported as Kind::Io is not.
      switch (io_.kind) {
        case IoKind::ConnectionReset:
        case IoKind::ConnectionAborted:
        case IoKind::NotConnected:
        case IoKind::BrokenPipe:
        case IoKind::TimedOut:
        case IoKind::Interrupted:
        case IoKind::UnexpectedEof: return true;
        default: return false;
      }
    default: return false;
  }
}

static std::string_view command_code(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind()) {
    case K::Auth: return "AUTH_FAILED";
    case K::Permission: return "PERMISSION_DENIED";
    case K::Path: return "PATH_INVALID";
    case K::NotFound: return "PATH_NOT_FOUND";
    case K::HostKeyUnknown: return "AUTH_HOSTKEY_UNKNOWN";
    case K::HostKeyMismatch: return "AUTH_HOSTKEY_MISMATCH";
    case K::Tls: return "AUTH_TLS";
    case K::Connection: return "CONNECTION";
    case K::Protocol: return "PROTOCOL_ERROR";
    case K::Integrity: return "TRANSFER_INTEGRITY";
    case K::Transfer: return "TRANSFER_ERROR";
    case K::Storage: return "STORAGE_ERROR";
    case K::Secret: return "SECRET_STORE";
    case K::Database: return "INTERNAL_DB";
    case K::Invalid: return "INVALID_INPUT";
    case K::PasswordRequired: return "AUTH_PASSWORD_REQUIRED";
    case K::Cancelled: return "CANCELLED";
    case K::Io:
      // A missing file or a denied access gets the same code whether it arrives as an I/O error or
      // as its own kind, so a client needs one check for both.
      switch (e.io_error().kind) {
        case IoKind::NotFound: return "PATH_NOT_FOUND";
        case IoKind::PermissionDenied: return "PERMISSION_DENIED";
        default: return "STORAGE_IO";
      }
  }
  return "STORAGE_IO";
}

CommandError CoreError::to_command_error() const {
  CommandError out;
  out.code = std::string(command_code(*this));
  // Only the message is masked; the fingerprint, algorithm, host and port below are copied as they
  // are.
  out.message = redact::mask_secrets(display());
  out.retryable = retryable();
  if (kind_ == Kind::HostKeyUnknown) {
    out.fingerprint = third_;
    out.algorithm = second_;
    out.trusted_algorithms = trusted_;
  } else if (kind_ == Kind::HostKeyMismatch) {
    // This is the key the server showed. The expected one reaches the reply only within the
    // message text, and algorithm stays unset.
    out.fingerprint = third_;
  }
  // Other kinds yield nothing here, so no kind check is needed. A host-key error whose text has no
  // valid port leaves both fields unset.
  if (auto hp = key_host_port()) {
    out.host = hp->first;
    out.port = hp->second;
  }
  return out;
}

// The ordered JSON type keeps insertion order, so the assignments below fix the order of the keys.
// Unset fields are left out, not written as null.
Json serialize_command_error(const CommandError& err) {
  Json j = Json::object();
  j["code"] = err.code;
  j["message"] = err.message;
  j["retryable"] = err.retryable;
  if (err.fingerprint) j["fingerprint"] = *err.fingerprint;
  if (err.algorithm) j["algorithm"] = *err.algorithm;
  if (err.host) j["host"] = *err.host;
  if (err.port) j["port"] = *err.port;
  if (!err.trusted_algorithms.empty()) j["trusted_algorithms"] = err.trusted_algorithms;
  return j;
}

}  // namespace jyr_core
