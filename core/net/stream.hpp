#pragma once

// A connected byte stream: a TCP socket (core/net/tcp.hpp), TLS over another stream
// (core/net/tls.hpp), or a tunnel that a proxy opened (core/proxy.hpp hands back a TcpStream).
//
//   auto tcp = net::tcp_connect("ftp.example.com", 21, std::chrono::seconds(20), token);
//   if (!tcp) return fail(tcp.error());
//   (*tcp)->set_timeout(std::chrono::seconds(30));   // a read or write that waits longer fails
//   std::uint8_t buf[4096];
//   auto n = (*tcp)->read_some(buf, token);          // 0 = the peer ended the stream cleanly
//
// Every call blocks. A cancelled token ends a blocked read or write at once with
// CoreError::cancelled(); the stream is shut down by that cancel and is of no further use (a
// protocol conversation cannot continue after half a message anyway). A wait that outlasts the
// time-out or the deadline fails with an Io error of kind TimedOut.
//
// One stream is used by one thread at a time: a read and a write from two threads at once are
// not supported (TLS could not do it either).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::net {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most buf.size() bytes (at least one unless the stream ended) and answers how many;
  // 0 means the peer ended the stream cleanly.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> buf, const runtime::CancelToken& token) = 0;
  // Writes all of `data` or fails.
  virtual Result<void> write_all(std::span<const std::uint8_t> data, const runtime::CancelToken& token) = 0;
  // Ends the stream in both directions; later reads answer 0 or fail. Never fails, never blocks
  // for long (TLS sends its close alert first when it can do so at once).
  virtual void shutdown() = 0;

  // The longest a single read or write may wait for the peer (none: no limit, the default).
  virtual void set_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
  // A point in time after which every wait fails (none: no deadline, the default). Callers
  // that run a whole exchange under one connect deadline set it and clear it afterwards.
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  // The socket descriptor under the stream, -1 when there is none. It stays owned by the stream.
  virtual int native_handle() const = 0;
  // The peer's address and port, "192.0.2.7:21" or "[2001:db8::1]:21"; empty when unknown.
  virtual std::string peer_address() const = 0;

  // Reads exactly buf.size() bytes; an end of stream before that is an Io error of kind
  // UnexpectedEof.
  Result<void> read_exact(std::span<std::uint8_t> buf, const runtime::CancelToken& token);
  // write_all of the bytes of a text.
  Result<void> write_text(std::string_view text, const runtime::CancelToken& token);
};

}  // namespace jyr_core::net
