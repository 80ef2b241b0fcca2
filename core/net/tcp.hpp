#pragma once

// TCP connections with a connect deadline and cancellable reads and writes, and a listener
// (FTP active-mode data connections).
//
//   auto s = net::tcp_connect(host, port, std::chrono::seconds(20), token);   // no-delay is on
//   auto l = net::TcpListener::bind("0.0.0.0", 0);       // port 0: the system picks one
//   std::uint16_t p = (*l)->local_port();
//   auto data = (*l)->accept(std::chrono::seconds(20), token);               // one connection
//
// Host texts are names, IPv4 literals or IPv6 literals with or without brackets ("::1",
// "[::1]"). Names are resolved on a task of their own that a cancel or the deadline abandons.
//
// Failures are Io errors whose description names the place: "cannot resolve {host}: ...",
// "connect to {host}:{port}: Connection refused (os error 111)", "connect to {host}:{port} timed
// out after {n} ms" (kind TimedOut); a cancel is CoreError::cancelled().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/stream.hpp"

namespace jyr_core::net {

class TcpStream final : public Stream {
 public:
  // Takes over a connected socket descriptor (made blocking or not; the stream makes it
  // non-blocking). Closes it on destruction.
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<std::size_t> read_some(std::span<std::uint8_t> buf, const runtime::CancelToken& token) override;
  Result<void> write_all(std::span<const std::uint8_t> data, const runtime::CancelToken& token) override;
  void shutdown() override;
  void set_timeout(std::optional<std::chrono::milliseconds> timeout) override;
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  int native_handle() const override { return fd_; }
  std::string peer_address() const override;

  // Our own end: the local address without port ("192.0.2.1", "2001:db8::1") and the port.
  // FTP's PORT/EPRT name the local address of the control connection.
  std::string local_ip() const;
  std::uint16_t local_port() const;
  // True when the local end is an IPv6 socket (EPRT |2|).
  bool is_ipv6() const;

  // Sets TCP_NODELAY; tcp_connect and accept already set it.
  Result<void> set_no_delay(bool on);

  // Waits until the descriptor is ready for `events` (poll flags) under the stream's time-out,
  // deadline and the token. For layers that drive the descriptor themselves.
  Result<void> wait_ready(short events, const runtime::CancelToken& token);

 private:
  int fd_;
  int wake_fd_;  // eventfd written on cancel, polled with the socket
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Connects to host:port within `connect_timeout` (name resolution included), trying each
// address in turn, and switches no-delay on.
Result<std::unique_ptr<TcpStream>> tcp_connect(std::string_view host, std::uint16_t port,
                                               std::chrono::milliseconds connect_timeout,
                                               const runtime::CancelToken& token);

// The addresses of a host name or literal (numeric literals without a lookup), within the
// time-out; a cancel or the time-out abandons the lookup.
struct ResolvedAddress {
  int family = 0;                   // AF_INET or AF_INET6
  std::vector<std::uint8_t> bytes;  // a sockaddr_in or sockaddr_in6 with the port filled in
  std::string text;                 // "192.0.2.7:21", "[::1]:21"
};
Result<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port,
                                             std::chrono::milliseconds timeout, const runtime::CancelToken& token);

// A listening TCP socket.
class TcpListener {
 public:
  // Binds and listens on a local address ("0.0.0.0", "::", "127.0.0.1", or the local_ip() of a
  // control connection); port 0 lets the system choose one.
  static Result<std::unique_ptr<TcpListener>> bind(std::string_view address, std::uint16_t port, int backlog = 8);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for one connection within `timeout`; a cancel ends the wait. The accepted stream has
  // no-delay on. Time-out: Io TimedOut "no connection arrived within {n} ms".
  Result<std::unique_ptr<TcpStream>> accept(std::chrono::milliseconds timeout, const runtime::CancelToken& token);

  std::string local_ip() const;
  std::uint16_t local_port() const;
  int native_handle() const { return fd_; }

 private:
  explicit TcpListener(int fd);
  int fd_;
  int wake_fd_;
};

// "host:port", with brackets around an IPv6 literal.
std::string host_port_text(std::string_view host, std::uint16_t port);
// The host without surrounding brackets ("[::1]" -> "::1").
std::string_view strip_brackets(std::string_view host);
// True for an IPv4 or IPv6 literal (brackets allowed).
bool is_ip_literal(std::string_view host);

}  // namespace jyr_core::net
