#pragma once

// The wire forms of the FTP control connection that need no socket: replies (RFC 959, 4.2),
// command lines, and the addresses of the data-connection replies and commands.
//
//   ftp::ReplyReader reader;
//   for (line : lines) if (auto r = reader.feed(line); r && *r) handle(**r);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace jyr_core::fs::ftp {

// One complete reply: its three-digit code and its lines as received, line ends removed.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // The text after the code: the first line's text, then the other lines (a closing "NNN "
  // prefix removed), joined by "\n".
  std::string text() const;
  bool positive_preliminary() const { return code >= 100 && code < 200; }
  bool positive() const { return code >= 200 && code < 400; }
};

// A failure of the FTP client, before it becomes a CoreError through map_error.
struct ClientError {
  enum class Kind {
    Io,               // the network or the stream failed (text: its description)
    Tls,              // the TLS layer failed (text: its description)
    Reply,            // the server answered with an unexpected reply (code, text: masked reply text)
    Malformed,        // what the server sent cannot be read as FTP
    BadAddress,       // a data-connection reply holds no usable address (text: why)
    DataAlreadyOpen,  // a data connection was asked for while one is open
    Cancelled,        // the caller's token fired
  };
  Kind kind = Kind::Io;
  int code = 0;
  std::string text;
  IoKind io_kind = IoKind::Other;  // for Io: the kind of the stream's failure

  // From a reply: its text decoded as UTF-8 (invalid bytes replaced), trimmed and masked.
  static ClientError from_reply(const Reply& reply);
  // From an error of the stream layer: TLS errors stay TLS errors, a cancel stays a cancel,
  // everything else is an I/O failure with the error's own text.
  static ClientError from_core(const CoreError& err);
  static ClientError io(std::string text, IoKind kind = IoKind::Other) { return {Kind::Io, 0, std::move(text), kind}; }
  static ClientError malformed() { return {Kind::Malformed, 0, {}}; }
};

template <class T>
using ClientResult = tl::expected<T, ClientError>;

inline tl::unexpected<ClientError> client_fail(ClientError err) { return tl::unexpected<ClientError>(std::move(err)); }

// The one mapping of FTP client failures to CoreError:
//   Io -> Connection (its text); Tls -> Tls (its text); 530 -> Auth "the server rejected the
//   credentials"; 550 with "permission" or "denied" in the lower-cased text -> Permission (the
//   text); other 550 -> NotFound (the text); other 4xx -> Transfer "{code} {text}"; any other
//   reply -> Storage "{code} {text}"; Malformed -> Protocol "malformed server response";
//   BadAddress -> Connection "invalid address: {}"; DataAlreadyOpen -> Protocol "data
//   connection already open"; Cancelled -> Cancelled.
CoreError map_error(const ClientError& err);

// Reads replies line by line. A line "NNN text" is a whole reply; "NNN-text" opens a
// multi-line reply that ends at the first line that begins with the same code and a space.
class ReplyReader {
 public:
  // A complete reply; none while a multi-line reply is still open; Malformed for a first line
  // that does not begin with three digits and a space or hyphen.
  ClientResult<std::optional<Reply>> feed(std::string_view line);
  bool in_reply() const { return open_; }

 private:
  bool open_ = false;
  Reply pending_;
};

// The longest line the client accepts from the server; a longer one is Malformed.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;
// The most lines of one reply; more is Malformed (a server could otherwise grow it for ever).
inline constexpr std::size_t kMaxReplyLines = 10'000;

// "VERB" or "VERB argument", without the line end. Refuses (CoreError Invalid) an argument
// that holds CR, LF or NUL: a name taken from another site must never add a command.
Result<std::string> command_line(std::string_view verb, std::string_view argument = {});

// The port of a 229 reply: "... (|||port|)" with any delimiter in place of '|'.
ClientResult<std::uint16_t> parse_epsv(std::string_view text);

// The address and port of a 227 reply: the first run "h1,h2,h3,h4,p1,p2" in the text.
struct PassiveAddress {
  std::string host;  // dotted IPv4
  std::uint16_t port = 0;
};
ClientResult<PassiveAddress> parse_pasv(std::string_view text);

// The argument of PORT for an IPv4 address and port ("127,0,0,1,4,1"), and of EPRT
// ("|1|127.0.0.1|1025|" or "|2|::1|1025|").
std::string port_argument(std::string_view ipv4, std::uint16_t port);
std::string eprt_argument(std::string_view address, bool ipv6, std::uint16_t port);

// The folder of a 257 reply: the text between the first and the last double quote; none when
// there is no such pair.
std::optional<std::string> parse_pwd(std::string_view text);

// What a FEAT reply offers that the backend uses (feature names in any case).
struct Features {
  bool mlsd = false;  // machine listings: a feature named MLSD, or one whose name begins with MLST
  bool mlst = false;  // MLST: the facts of one path on the control connection
  bool mfmt = false;  // MFMT: sets a file's modification time
  bool mdtm = false;  // MDTM: reads it (and, on vsftpd and some others, sets it)
  bool size = false;  // SIZE: a file's size on the control connection
  friend bool operator==(const Features&, const Features&) = default;
};
Features features_of(const Reply& feat);
// features_of(feat).mlsd.
bool offers_mlsd(const Reply& feat);
// True when a FEAT reply offers MLST, the facts of one path on the control connection: a feature
// whose upper-cased name begins with MLST.
bool offers_mlst(const Reply& feat);

}  // namespace jyr_core::fs::ftp
