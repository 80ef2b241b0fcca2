/*
 * A bare HTTP client on a loopback socket, for tests that choose the exact bytes sent and look at
 * the raw answer. send() writes as told; response() collects from the socket into buffer_ until
 * one message is complete and removes just that one, so bytes of a following answer wait there for
 * the next call. A failed connect leaves fd_ at -1, and sending then returns false.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace jyr_test {

// The argument must be lower-case already. The first match wins, and a missing header looks the
// same as an empty one.
std::string RawResponse::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers) {
    std::string l = k;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == lower_name) return v;
  }
  return "";
}

RawHttp::RawHttp(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawHttp::~RawHttp() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttp::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawHttp::wait_readable(std::chrono::milliseconds limit) {
  // Bytes read along with an earlier answer are no longer in the socket, so poll would miss them.
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Closes the sending half only; an answer can still be read.
void RawHttp::end_sending() { ::shutdown(fd_, SHUT_WR); }

bool RawHttp::fill(std::chrono::steady_clock::time_point deadline) {
  // Callers pass a fixed point in time, so a server that sends a byte now and then cannot stretch
  // the limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> RawHttp::response(bool head_only, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  RawResponse r;
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::size_t at = head.find("\r\n");
  r.status_line = head.substr(0, at);
  // In "HTTP/1.1 200 OK" the code is the three characters from position 9, so 12 are needed.
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  while (at != std::string::npos) {
    // `at` rests on the line break before each header and ends as npos after the last.
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    else if (!line.empty() && line.back() == ':') r.headers.emplace_back(line.substr(0, line.size() - 1), "");
    at = next;
  }
  // An answer to HEAD may state a Content-Length with no body behind it; waiting for those bytes
  // would run into the limit.
  if (head_only) return r;
  // The body is measured by Content-Length alone; without that header it is empty.
  std::size_t length = std::stoull(r.header("content-length").empty() ? "0" : r.header("content-length"));
  while (buffer_.size() < length)
    if (!fill(deadline)) return std::nullopt;
  r.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return r;
}

bool RawHttp::closed_by_server(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // recv gives 0 only for an orderly end. Waiting data or a reset gives false, as does running out
  // of time above.
  return ::recv(fd_, &c, 1, 0) == 0;
}

}  // namespace jyr_test
