#pragma once

// The loopback media server's side of HTTP/1.1: reading one request head from the bytes a
// client sent so far, and writing a response head. Pure functions over bytes, so that the server
// loop stays small and a fuzzer can reach every branch.
//
//   auto r = media::read_head(buffer, limits);
//   if (r.outcome == HeadOutcome::Complete) { use(r.head); buffer.erase(0, r.consumed); }
//   else if (r.outcome == HeadOutcome::Drop) close_without_reply();
//   // NeedMore: wait for more bytes (the limits bound how many may come)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jyr_transfer_lib::media {

inline constexpr std::uint64_t kOpenRange = 0x1FFFFF;     // an open-ended range: 2 MiB
inline constexpr std::uint64_t kRangeLimit = 0xFFFFFF;    // any range: 16 MiB

// A response of the media code: a status, headers with lower-case names in their order, a body.
struct MediaResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The value of the first header of that (lower-case) name, if any.
  const std::string* header(std::string_view name) const;
};

// What one request asks for: the method and target words of its request line, its last "range"
// header and whether its last "connection" header said close.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool close = false;
};

// Bounds of a request head while it is read. A line (the request line or a header line) longer
// than `line_bytes` once its trailing white space is removed ends the connection; so does a line
// that has not ended within `line_bytes` plus `line_slack` bytes, a head of more than
// `max_lines` header lines, or a head longer than `max_head_bytes`.
struct HeadLimits {
  std::size_t line_bytes = 8192;
  std::size_t line_slack = 64;
  std::size_t max_lines = 100;
  std::size_t max_head_bytes = 64 * 1024;
};

enum class HeadOutcome { NeedMore, Complete, Drop };

struct HeadRead {
  HeadOutcome outcome = HeadOutcome::NeedMore;
  std::size_t consumed = 0;  // bytes of the complete head, line ends included
  RequestHead head;
};

// The MIME type of a previewable path by the text after its last "." (ASCII case ignored).
std::optional<std::string_view> mime_type(std::string_view path);

// The inclusive byte range a Range value asks for in a file of `size` bytes, capped; none when
// it cannot be answered.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);


// A plain-text answer: the status, "content-type" "text/plain; charset=utf-8" and
// "access-control-allow-origin" "*", the message as body.
MediaResponse error_response(int status, std::string_view message);

// Reads the request head at the start of `bytes`.
HeadRead read_head(std::string_view bytes, const HeadLimits& limits = {});

// The reason phrase of a status the media code answers ("OK", "Partial Content", ...); empty for
// any other.
std::string_view reason_phrase(int status);

// The head of a response: the status line, each header as "name: value" (a value that is not
// visible ASCII text, tab allowed, is written empty), a content-length of the body unless the
// response has one, and the connection header, "close" or "keep-alive".
std::string response_head(const MediaResponse& response, bool close);

}  // namespace jyr_transfer_lib::media
