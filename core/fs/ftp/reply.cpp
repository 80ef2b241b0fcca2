/*
 * Translates between the text of the FTP control connection and typed values. ReplyReader gathers
 * lines into a Reply, and from its text the other functions read passive ports, the working
 * folder, the offered features or an error. In the other direction, command_line and the two
 * argument builders produce what is sent. Errors pass through ClientError, and map_error makes the
 * CoreError from it. Only ReplyReader keeps state between calls, so lines must reach it in the
 * order received.
 */
#include "core/fs/ftp/reply.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::ftp {

namespace {

using ascii::is_digit;

// The code of a line that begins with three digits, and the character after them.
std::optional<int> code_of(std::string_view line) {
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return std::nullopt;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::optional<std::uint16_t> port_number(std::string_view s) {
  // At most five digits are read, so the sum stays below 100000 and cannot overflow before the
  // range test.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string Reply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The code and its separator are removed from the first line and from a closing line, while
    // lines between them stay whole: "211-Features:", " MDTM", "211 End" gives "Features:", "
    // MDTM", "End". The first line may be just a code, hence the minimum, as removing more than
    // the view holds is undefined.
    if (i == 0 || (i + 1 == lines.size() && code_of(line) && line.size() >= 4 && line[3] == ' ')) {
      line.remove_prefix(std::min<std::size_t>(4, line.size()));
    }
    if (i > 0) out += '\n';
    out.append(line);
  }
  return out;
}

ClientError ClientError::from_reply(const Reply& reply) {
  std::string text = text::lossy_utf8(reply.text());
  // Secrets are masked here because map_error copies this text into the errors it returns. The
  // local `text` does not hide the namespace: a name before `::` is never looked up as a variable.
  return {Kind::Reply, reply.code, redact::mask_secrets(text::trim_unicode(text))};
}

ClientError ClientError::from_core(const CoreError& err) {
  // Tls and Cancelled keep their kinds, so map_error gives the same kinds back. The others become
  // Io and return as connection errors.
  switch (err.kind()) {
    case CoreError::Kind::Tls: return {Kind::Tls, 0, err.text()};
    case CoreError::Kind::Cancelled: return {Kind::Cancelled, 0, {}};
    case CoreError::Kind::Io: return io(err.io_error().description, err.io_error().kind);
    case CoreError::Kind::Connection: return io(err.text());
    default: return io(err.display());
  }
}

CoreError map_error(const ClientError& err) {
  using K = ClientError::Kind;
  switch (err.kind) {
    case K::Io: return CoreError::connection(err.text);
    case K::Tls: return CoreError::tls(err.text);
    case K::Cancelled: return CoreError::cancelled();
    case K::Malformed: return CoreError::protocol("malformed server response");
    case K::BadAddress: return CoreError::connection(fmt::format("invalid address: {}", err.text));
    case K::DataAlreadyOpen: return CoreError::protocol("data connection already open");
    case K::Reply: break;
  }
  // 530 and 550 are picked out before the ranges below, where they would end up as storage errors.
  if (err.code == 530) return CoreError::auth("the server rejected the credentials");
  if (err.code == 550) {
    // The code 550 stands for a missing file as well as a refused one, so the wording decides:
    // "Permission denied" gives a permission error, "No such file" a not-found one.
    const std::string lower = ascii::to_lower(err.text);
    if (lower.find("permission") != std::string::npos || lower.find("denied") != std::string::npos) {
      return CoreError::permission(err.text);
    }
    return CoreError::not_found(err.text);
  }
  if (err.code >= 400 && err.code <= 499) return CoreError::transfer(fmt::format("{} {}", err.code, err.text));
  return CoreError::storage(fmt::format("{} {}", err.code, err.text));
}

ClientResult<std::optional<Reply>> ReplyReader::feed(std::string_view line) {
  if (!open_) {
    auto code = code_of(line);
    // A first line may be a bare code, but a fourth character must be a space or a hyphen. A
    // refused line leaves the reader waiting for a new first line.
    if (!code || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return client_fail(ClientError::malformed());
    pending_ = Reply{*code, {std::string(line)}};
    if (line.size() > 3 && line[3] == '-') {
      open_ = true;
      return std::optional<Reply>{};
    }
    // Moving pending_ out is fine because the next first line assigns it anew.
    return std::optional<Reply>{std::move(pending_)};
  }
  // The cap bounds the memory taken by a reply that never closes. The reader stays open and full
  // after this, so later lines fail the same way.
  if (pending_.lines.size() >= kMaxReplyLines) return client_fail(ClientError::malformed());
  pending_.lines.emplace_back(line);
  // Only the opening code followed by a space closes the reply; "211-more" or a line with another
  // code is kept as text.
  if (code_of(line) == pending_.code && line.size() >= 4 && line[3] == ' ') {
    open_ = false;
    return std::optional<Reply>{std::move(pending_)};
  }
  // A closing line of just the code ends the reply too.
  if (line.size() == 3 && code_of(line) == pending_.code) {
    open_ = false;
    return std::optional<Reply>{std::move(pending_)};
  }
  return std::optional<Reply>{};
}

Result<std::string> command_line(std::string_view verb, std::string_view argument) {
  for (char c : argument) {
    // A line break would end the command early, and the server would read the rest of the argument
    // as a command of its own. The verb is not checked, so callers must not build it from outside
    // text.
    if (c == '\r' || c == '\n' || c == '\0') {
      return fail(CoreError::invalid(
          fmt::format("{} cannot be sent to an FTP server: the name holds a line break or NUL character", verb)));
    }
  }
  if (argument.empty()) return std::string(verb);
  return fmt::format("{} {}", verb, argument);
}

ClientResult<std::uint16_t> parse_epsv(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  // At least four characters must stand between the parentheses, which lets front() and the first
  // indexes below be read.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 5) {
    return client_fail({ClientError::Kind::BadAddress, 0, fmt::format("no port in the reply \"{}\"", text)});
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  const char d = inner.front();
  if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d) {
    return client_fail({ClientError::Kind::BadAddress, 0, fmt::format("no port in the reply \"{}\"", text)});
  }
  // The delimiter is whatever character comes first. In "(|||6446|)" the inner text has 8
  // characters, so the 4 from offset 3 are the port, 6446.
  auto port = port_number(inner.substr(3, inner.size() - 4));
  if (!port) return client_fail({ClientError::Kind::BadAddress, 0, fmt::format("bad port in the reply \"{}\"", text)});
  return *port;
}

ClientResult<PassiveAddress> parse_pasv(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    // A start in the middle of a number is skipped, or the tail of an overlong number could pass
    // as a first field.
    if (!is_digit(text[start]) || (start > 0 && is_digit(text[start - 1]))) continue;
    unsigned n[6] = {};
    std::size_t i = start;
    int got = 0;
    for (; got < 6; ++got) {
      std::size_t digits = 0;
      unsigned v = 0;
      // Up to four digits are taken so that a fourth is noticed and refused below, not left over
      // as the start of something else.
      while (i < text.size() && is_digit(text[i]) && digits < 4) {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
        ++digits;
      }
      if (digits == 0 || digits > 3 || v > 255) break;
      n[got] = v;
      if (got < 5) {
        if (i >= text.size() || text[i] != ',') break;
        ++i;
      }
    }
    if (got == 6) {
      // The last two numbers are the high and low byte of the port: 19 and 137 give 19*256 + 137 =
      // 5001.
      PassiveAddress a{fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], n[3]), static_cast<std::uint16_t>(n[4] * 256 + n[5])};
      // Port 0 ends the whole search with the error below; no later numbers are tried.
      if (a.port == 0) break;
      return a;
    }
  }
  return client_fail({ClientError::Kind::BadAddress, 0, fmt::format("no address in the reply \"{}\"", text)});
}

std::string port_argument(std::string_view ipv4, std::uint16_t port) {
  std::string host(ipv4);
  for (char& c : host) {
    if (c == '.') c = ',';
  }
  // The reverse of parse_pasv's port: 5001 is written as 19,137.
  return fmt::format("{},{},{}", host, port / 256, port % 256);
}

std::string eprt_argument(std::string_view address, bool ipv6, std::uint16_t port) {
  return fmt::format("|{}|{}|{}|", ipv6 ? 2 : 1, address, port);
}

std::optional<std::string> parse_pwd(std::string_view text) {
  auto first = text.find('"');
  auto last = text.rfind('"');
  // A lone quote gives none, while an empty pair of quotes gives an empty path.
  if (first == std::string_view::npos || last == first) return std::nullopt;
  return std::string(text.substr(first + 1, last - first - 1));
}

namespace {

bool is_mlst(std::string_view name) { return name.size() >= 4 && ascii::iequals(name.substr(0, 4), "MLST"); }

}  // namespace

Features features_of(const Reply& feat) {
  Features f;
  for (std::size_t i = 1; i < feat.lines.size(); ++i) {
    std::string_view line = ascii::trim(feat.lines[i]);
    // The closing line carries the code and names no feature. A one-line reply never enters the
    // loop, so it offers nothing.
    if (i + 1 == feat.lines.size() && code_of(line)) continue;
    std::string_view name = line.substr(0, line.find(' '));
    // A server that lists MLST also supports MLSD under RFC 3659, so either name turns MLSD on;
    // MLSD alone does not turn MLST on.
    if (ascii::iequals(name, "MLSD") || is_mlst(name)) f.mlsd = true;
    if (is_mlst(name)) f.mlst = true;
    if (ascii::iequals(name, "MFMT")) f.mfmt = true;
    if (ascii::iequals(name, "MDTM")) f.mdtm = true;
    if (ascii::iequals(name, "SIZE")) f.size = true;
  }
  return f;
}

bool offers_mlsd(const Reply& feat) { return features_of(feat).mlsd; }

bool offers_mlst(const Reply& feat) { return features_of(feat).mlst; }

}  // namespace jyr_core::fs::ftp
