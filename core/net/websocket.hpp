#pragma once

// A WebSocket client (RFC 6455) over TCP or TLS, for the long-lived links to a server.
//
//   auto ws = net::WebSocket::connect("wss://org.example.org/api/v1/live?token=t0k", cancel);
//   if (!ws) return ws.error().text;          // ws.error().status: the status of a refused upgrade
//   (*ws)->send_text(R"({"type":"hello"})");   // queued; frames leave in the order queued
//   auto ev = (*ws)->next(deadline, cancel);   // the next frame, a time-out, the end, a failure
//
// Each socket owns one I/O thread with an io_context of its own; callers block only in their own
// call (connect, next, send_wait), each of which ends early on its cancel token. Any thread may
// send. Pings are answered by the socket itself; every frame, control frames included, is also
// handed to next(). While frames wait unread the socket stops reading from the network, so a slow
// reader slows the server down instead of filling memory.
//
// Verification is always on, as for every TLS connection of the program: the system's roots
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), the host name or IP literal checked against the
// certificate, SNI for DNS names, TLS 1.2 at least. The TCP connection, TLS and the upgrade must
// finish within 30 s together; after that the link has no time-out of its own (next() takes a
// deadline).
//
// The URL may carry a secret in its query: no text this module makes (errors, log lines) holds the
// URL or any part of its query.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/runtime/cancel.hpp"

namespace jyr_core::net {

// The parts of a ws:// or wss:// URL.
struct WsUrl {
  bool tls = false;
  std::string host;       // without brackets for an IPv6 literal
  std::uint16_t port = 0; // 80 or 443 when the URL names none
  std::string target;     // path and query, "/" at least

  friend bool operator==(const WsUrl&, const WsUrl&) = default;
};
// None for another scheme, an empty host, a bad port or user info in the authority.
std::optional<WsUrl> parse_ws_url(std::string_view url);

struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;  // the payload; for Close the reason
};

// Why a connect failed: a text for people (never holding the URL) and, when the server answered
// the upgrade request with another HTTP status, that status.
struct WsConnectError {
  std::string text;
  std::optional<int> status;
  bool cancelled = false;
};

// What next() found.
struct WsEvent {
  enum class Kind {
    Frame,      // `frame` holds it
    Timeout,    // the deadline passed first
    Closed,     // the server ended the link (a close frame, or the end of the stream)
    Failed,     // reading or writing failed; `error` says how, `write_failed` which
    Cancelled,  // the token was cancelled first
  };
  Kind kind = Kind::Timeout;
  WsFrame frame;
  std::string error;
  bool write_failed = false;
};

class WebSocket {
 public:
  struct Options {
    // The largest message taken from the server; a larger one fails the link.
    std::size_t max_message = 16u << 20;
  };

  static tl::expected<std::unique_ptr<WebSocket>, WsConnectError> connect(std::string_view url,
                                                                           const runtime::CancelToken& cancel,
                                                                           Options options);
  static tl::expected<std::unique_ptr<WebSocket>, WsConnectError> connect(std::string_view url,
                                                                           const runtime::CancelToken& cancel) {
    return connect(url, cancel, Options{});
  }

  // Closes the link (see close) and waits for the I/O thread to end.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Waits for the next frame (frames already received come first, also after the end), until
  // `deadline` (time_point::max(): no deadline) or the token's cancel.
  WsEvent next(std::chrono::steady_clock::time_point deadline, const runtime::CancelToken& cancel);

  // Queues a message and returns at once; false once the link has failed or is closing (the
  // message is dropped).
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  // Sends a text message and waits until it has left: the failure's text, or none.
  std::optional<std::string> send_text_wait(std::string text, const runtime::CancelToken& cancel);

  // Sends a close frame and ends the link: waits at most 2 s for the server's answer. Idempotent.
  void close();

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace jyr_core::net
