/*
 * Holds the HTTP rules of the media preview as functions of their arguments, without sockets or
 * shared state. read_head finds a complete request head at the front of a buffer, and the Range
 * value it keeps reaches parse_range later, once the file's size is known. mime_type decides which
 * files can be shown, and response_head turns a MediaResponse into the text sent before the body.
 */
#include "desktop/media/request.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace jyr_transfer_lib::media {

namespace {

// The code point of the well-formed UTF-8 sequence at s[i] and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The first byte gives the length, and the mask 0x7F >> n keeps its payload bits. For C3 A9, n
  // is 2, 0xC3 & 0x1F is 0x03, and the 0x29 of the second byte makes it 0xE9.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// The words of a line, split at runs of white space; only the first two are kept.
std::pair<std::string, std::string> first_two_words(std::string_view line) {
  std::string words[2];
  // Counts the finished words, and the loop ends at 2: "GET /a HTTP/1.1" stops at the space after
  // "/a". Leading white space is skipped, and a missing word stays empty.
  int at = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size() && at < 2;) {
    auto [cp, n] = code_point_at(line, i);
    if (jyr_core::text::is_unicode_white_space(cp)) {
      if (in_word) ++at;
      in_word = false;
    } else {
      in_word = true;
      words[at].append(line.substr(i, n));
    }
    i += n;
  }
  return {std::move(words[0]), std::move(words[1])};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool visible_ascii(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<MimeRow, 22> kMime{{
    {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},     {"jfif", "image/jpeg"},  {"png", "image/png"},
    {"gif", "image/gif"},    {"webp", "image/webp"},     {"avif", "image/avif"},  {"bmp", "image/bmp"},
    {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},   {"mp4", "video/mp4"},    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"}, {"webm", "video/webm"},  {"ogv", "video/ogg"},    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},    {"aac", "audio/aac"},       {"wav", "audio/wav"},    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},    {"flac", "audio/flac"},
}};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::string_view> mime_type(std::string_view path) {
  // The text after the last dot decides: "/a/B.JPG" gives "jpg", while "/a.d/file" gives "d/file",
  // which matches no row.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : kMime)
    if (row.ext == ext) return row.type;
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  value = jyr_core::text::trim_unicode(value);
  if (value.size() < 6 || !value.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = value.substr(6);
  // Only the first of several ranges is used: "bytes=0-99,200-299" is read as "0-99".
  spec = jyr_core::text::trim_unicode(spec.substr(0, spec.find(',')));
  auto dash = spec.find('-');
  // Refusing size 0 here keeps size - 1 below from wrapping to the largest value.
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  std::string_view first = spec.substr(0, dash);
  std::string_view second = spec.substr(dash + 1);
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (!first.empty()) {
    auto s = jyr_core::ascii::parse_unsigned(first);
    if (!s) return std::nullopt;
    start = *s;
    if (!second.empty()) {
      auto e = jyr_core::ascii::parse_unsigned(second);
      if (!e) return std::nullopt;
      end = *e;
    } else {
      // A range without an end gets a limited piece from start on, not the rest of the file. The
      // test before the addition keeps a huge start from wrapping to a small end.
      end = start > kMax - kOpenRange ? kMax : start + kOpenRange;
    }
    // An end past the file is cut, not refused: "900-5000" of 1000 bytes becomes 900 to 999.
    end = std::min(end, size - 1);
  } else {
    if (second.empty()) return std::nullopt;
    auto n = jyr_core::ascii::parse_unsigned(second);
    if (!n || *n == 0) return std::nullopt;
    // A suffix counts from the end: "-200" of 1000 bytes gives 800 to 999, and "-5000", longer
    // than the file, gives 0 to 999.
    start = *n > size ? 0 : size - *n;
    end = size - 1;
  }
  if (start >= size || start > end) return std::nullopt;
  end = std::min(end, start > kMax - kRangeLimit ? kMax : start + kRangeLimit);  // no wrap near the top
  return std::pair{start, end};
}

// Names are compared exactly, case included. The pointer leads into headers and is dead once that
// list changes.
const std::string* MediaResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

MediaResponse error_response(int status, std::string_view message) {
  MediaResponse r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"access-control-allow-origin", "*"}};
  r.body.assign(message.begin(), message.end());
  return r;
}

// Parses from the first byte on each call, so the caller passes the whole buffer again when more
// has come. Nothing is removed here; consumed tells the caller how much to erase.
HeadRead read_head(std::string_view bytes, const HeadLimits& limits) {
  HeadRead out;
  std::size_t pos = 0;
  std::size_t lines = 0;
  bool first = true;
  while (true) {
    std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
      // The line so far has not ended: it may not grow past its bound, nor the head past its own.
      std::size_t pending = bytes.size() - pos;
      if (pending > limits.line_bytes + limits.line_slack || bytes.size() > limits.max_head_bytes)
        out.outcome = HeadOutcome::Drop;
      return out;
    }
    std::string_view raw = bytes.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    if (pos > limits.max_head_bytes || !jyr_core::text::is_valid_utf8(raw)) {
      out.outcome = HeadOutcome::Drop;
      return out;
    }
    std::string_view line = jyr_core::text::trim_unicode_end(raw);
    if (line.size() > limits.line_bytes) {
      out.outcome = HeadOutcome::Drop;
      return out;
    }
    if (first) {
      auto [method, target] = first_two_words(line);
      out.head.method = std::move(method);
      out.head.target = std::move(target);
      first = false;
      continue;
    }
    if (line.empty()) {
      out.outcome = HeadOutcome::Complete;
      // A request line of 15 characters with CR LF and then an empty line give 15 + 2 + 2 = 19.
      // Bytes after that belong to the next request.
      out.consumed = pos;
      return out;
    }
    // Lines without a colon count too, although they are skipped below; the request line and the
    // final empty line do not.
    if (++lines > limits.max_lines) {
      out.outcome = HeadOutcome::Drop;
      return out;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(jyr_core::text::trim_unicode(line.substr(0, colon)));
    std::string_view value = jyr_core::text::trim_unicode(line.substr(colon + 1));
    // A repeated header replaces the earlier value, so the last Connection and the last Range
    // count.
    if (name == "connection") out.head.close = equals_ignoring_ascii_case(value, "close");
    else if (name == "range") out.head.range = std::string(value);
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 502: return "Bad Gateway";
    default: return "";
  }
}

std::string response_head(const MediaResponse& response, bool close) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    if (name == "content-length") has_length = true;
    // A value with a control character other than tab, or a non-ASCII one, is sent empty, so a CR
    // or LF in it cannot start a new header line.
    head += fmt::format("{}: {}\r\n", name, visible_ascii(value) ? std::string_view(value) : std::string_view());
  }
  // On a connection that stays open the client needs the length to know where the body ends, and
  // error_response sets none.
  if (!has_length) head += fmt::format("content-length: {}\r\n", response.body.size());
  head += close ? "connection: close\r\n\r\n" : "connection: keep-alive\r\n\r\n";
  return head;
}

}  // namespace jyr_transfer_lib::media
