#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace jyr_core {

using Json = nlohmann::ordered_json;

// Kinds of I/O failure. They decide the command error code and whether a retry may help.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  CrossesDevices,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// Snake-case name of a kind ("not_found", "timed_out", ...), for diagnostics.
std::string_view io_kind_name(IoKind kind);

// One I/O failure: its kind and the system's description of it.
struct IoError {
  IoKind kind = IoKind::Other;
  std::string description;
  int os_code = 0;  // errno, or 0 when the error did not come from the operating system

  // From an errno value: the kind by the code, the description as
  // "<strerror text> (os error N)", prefixed with "<context>: " when a context is given.
  static IoError from_errno(int err, std::string_view context = {});
  // A failure of the given kind with a description of our own.
  static IoError make(IoKind kind, std::string description);

  friend bool operator==(const IoError&, const IoError&) = default;
};

IoKind io_kind_from_errno(int err);

// The failure reply of every command.
struct CommandError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> fingerprint;
  std::optional<std::string> algorithm;
  // Host-key errors: the host and port whose key is unknown or changed (for a jump host, the jump
  // host's own), so that the page trusts the key for the right host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // AUTH_HOSTKEY_UNKNOWN: the key types already trusted for that host and port (a server that now
  // shows a key of another type); empty for a first visit.
  std::vector<std::string> trusted_algorithms;
};

// The single error type of the core: a variant tag plus its payload.
class CoreError {
 public:
  enum class Kind {
    Auth,
    Permission,
    Path,
    NotFound,
    HostKeyUnknown,
    HostKeyMismatch,
    Tls,
    Connection,
    Protocol,
    Integrity,
    Transfer,
    Storage,
    Secret,
    Database,
    Invalid,
    PasswordRequired,
    Cancelled,
    Io,
  };

  static CoreError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static CoreError permission(std::string text) { return {Kind::Permission, std::move(text)}; }
  static CoreError path(std::string text) { return {Kind::Path, std::move(text)}; }
  static CoreError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CoreError host_key_unknown(std::string host, std::string algorithm, std::string fingerprint);
  static CoreError host_key_mismatch(std::string host, std::string expected, std::string actual);
  // The same with the host and port apart; the error's host text is then "{host}:{port}".
  static CoreError host_key_unknown(std::string host, std::uint16_t port, std::string algorithm,
                                    std::string fingerprint);
  static CoreError host_key_mismatch(std::string host, std::uint16_t port, std::string expected, std::string actual);
  // An unknown key of a host that has keys of other types trusted (their algorithms).
  static CoreError host_key_unknown(std::string host, std::string algorithm, std::string fingerprint,
                                    std::vector<std::string> trusted_algorithms);
  static CoreError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static CoreError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static CoreError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static CoreError integrity(std::string text) { return {Kind::Integrity, std::move(text)}; }
  static CoreError transfer(std::string text) { return {Kind::Transfer, std::move(text)}; }
  static CoreError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static CoreError secret(std::string text) { return {Kind::Secret, std::move(text)}; }
  static CoreError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static CoreError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static CoreError password_required(std::string text) { return {Kind::PasswordRequired, std::move(text)}; }
  static CoreError cancelled() { return {Kind::Cancelled, {}}; }
  static CoreError io(IoError err);
  static CoreError io(IoKind kind, std::string description) { return io(IoError::make(kind, std::move(description))); }
  static CoreError from_errno(int err, std::string_view context = {}) { return io(IoError::from_errno(err, context)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The one text payload (empty for Cancelled, Io and the host-key variants).
  const std::string& text() const { return text_; }
  // Host-key fields: host; algorithm or expected; fingerprint or actual.
  const std::string& host() const { return text_; }
  const std::string& algorithm() const { return second_; }
  const std::string& fingerprint() const { return third_; }
  const std::string& expected() const { return second_; }
  const std::string& actual() const { return third_; }
  // HostKeyUnknown: the key types trusted for the host already (empty for a first visit).
  const std::vector<std::string>& trusted_algorithms() const { return trusted_; }
  // The I/O error of an Io variant (kind Other and empty otherwise).
  const IoError& io_error() const { return io_; }
  // Host-key variants: the host and port of the key, apart. Given apart, or else read from a host
  // text of the form "{host}:{port}" (split at its last colon, so "::1:22" gives "::1" and 22);
  // none for any other text.
  std::optional<std::pair<std::string, std::uint16_t>> key_host_port() const;

  // The display text: the variant's template with its payload.
  std::string display() const;
  // Variant name with field names and values, for diagnostics.
  std::string debug() const;
  // The cause: the I/O error of an Io variant, none for the others.
  const IoError* source() const { return kind_ == Kind::Io ? &io_ : nullptr; }

  CommandError to_command_error() const;
  // True when repeating the same operation may succeed (the command error's flag).
  bool retryable() const;

  static std::string_view kind_name(Kind k);

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string second_;
  std::string third_;
  std::vector<std::string> trusted_;
  IoError io_;
};

// The reply object: "code", "message", "retryable", then "fingerprint", "algorithm", "host", "port"
// and "trusted_algorithms" when present.
Json serialize_command_error(const CommandError& err);

template <class T>
using Result = tl::expected<T, CoreError>;

// Shorthand for the failure branch: `return fail(CoreError::invalid("host is required"));`
inline tl::unexpected<CoreError> fail(CoreError err) { return tl::unexpected<CoreError>(std::move(err)); }

}  // namespace jyr_core
