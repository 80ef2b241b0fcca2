#pragma once

// A plain TCP client of a loopback HTTP server, byte by byte as a test wants it: send what a
// client would (or a hostile one), read one response with its head and content-length body, or
// see that the server closed the connection.
//
//   jyr_test::RawHttp c(port);
//   c.send("GET /token/%7C%2Fa.png HTTP/1.1\r\nRange: bytes=0-\r\n\r\n");
//   auto r = c.response();          // none when the server closed without a reply
//   EXPECT_EQ(r->status, 206);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jyr_test {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::string header(const std::string& lower_name) const;  // "" when missing
};

class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port);
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the bytes could not be sent (the server closed).
  bool send(const std::string& bytes);
  // Ends the sending side (the server reads the end of the stream).
  void end_sending();
  // True when the server has sent something (the first byte of its answer) within `limit`.
  bool wait_readable(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // One response; none when the connection ends (or `limit` passes) before a whole one came.
  // `head_only` reads no body (the answer to HEAD).
  std::optional<RawResponse> response(bool head_only = false,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when the server closes the connection within `limit` without sending anything more.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  std::string buffer_;
  bool fill(std::chrono::steady_clock::time_point deadline);
};

}  // namespace jyr_test
