/*
 * Runs one client WebSocket, over plain TCP or TLS, on an I/O thread of its own and gives callers
 * a blocking interface to it. connect() parses the address, starts the thread and sleeps until the
 * chain of asynchronous steps (lookup, TCP, TLS, upgrade) reports its outcome through
 * finish_connect. Incoming messages pass from on_read through push into a queue that next()
 * empties; outgoing ones are posted to the I/O thread, where enqueue and write_next send them one
 * after another. The two sides meet in the state under `mu`, signalled by `cv`, and in work posted
 * to `io`. Closing posts begin_close and then joins the thread, so it must not be started from
 * that thread.
 */
#include "core/net/websocket.hpp"

#include <arpa/inet.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "core/log/log.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"

namespace jyr_core::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Handler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

constexpr const char* kTarget = "jyr_core::net::websocket";
// TCP connection, TLS and the upgrade together.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// How long a close waits for the server's close frame before the socket is simply closed.
constexpr auto kCloseLimit = std::chrono::seconds(2);
// Reading from the network pauses while this much waits unread, and resumes below half of it.
constexpr std::size_t kPauseFrames = 64;
// 32 MiB. Either limit alone pauses reading; the frame count matters for small or empty frames,
// which hardly add to the bytes. The frame that crosses a limit is still queued, so the queue can
// exceed it by that frame.
constexpr std::size_t kPauseBytes = 32u << 20;
constexpr std::string_view kUserAgent = "JYR-Transfer/0.3.7";

// The bytes under the WebSocket: plain TCP, or TLS over TCP. One type for both, whose reads and
// writes are handed on through type-erased handlers, so the WebSocket code exists only once.
class Transport {
 public:
  using executor_type = asio::any_io_executor;

  // Exactly one of the two streams is made here and stays for the transport's life; the other
  // methods choose by testing `tls_`.
  Transport(asio::io_context& io, ssl::context* tls) {
    if (tls) {
      tls_.emplace(io, *tls);
    } else {
      plain_.emplace(io);
    }
  }

  executor_type get_executor() { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

  // The buffer sequence type differs from call to call, so its entries are copied into a vector
  // that a non-template function can take. Only the descriptors are copied: the memory they point
  // to must stay valid until the handler runs.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          read_some(std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b)),
                    Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          write_some(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b)),
                     Handler(std::move(handler)));
        },
        token, buffers);
  }

  // Closes the TCP socket without a TLS close alert. Operations still pending on it end with
  // operation_aborted, which is what the abort paths rely on.
  void close() {
    beast::error_code ignored;
    socket().close(ignored);
  }

 private:
  void read_some(std::vector<asio::mutable_buffer> b, Handler h) {
    if (tls_) {
      tls_->async_read_some(std::move(b), std::move(h));
    } else {
      plain_->async_read_some(std::move(b), std::move(h));
    }
  }
  void write_some(std::vector<asio::const_buffer> b, Handler h) {
    if (tls_) {
      tls_->async_write_some(std::move(b), std::move(h));
    } else {
      plain_->async_write_some(std::move(b), std::move(h));
    }
  }

  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

// The end of the connection below a closed WebSocket: the socket is closed at once (both close
// frames have passed, or the link failed; nothing more is owed to the server).
void beast_close_socket(Transport& t) { t.close(); }

// Beast finds this overload by argument-dependent lookup when it ends a connection. The handler is
// posted rather than called, because an asynchronous operation must not complete inside the call
// that starts it.
template <class TeardownHandler>
void async_teardown(beast::role_type, Transport& t, TeardownHandler&& handler) {
  t.close();
  asio::post(t.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { h(beast::error_code{}); });
}

using Ws = websocket::stream<Transport>;

// Expects the host without brackets, as parse_ws_url stores it. The 16 bytes of the buffer hold an
// IPv6 address, the larger of the two results.
bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

std::string error_text(const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "the server did not answer in time";
  return ec.message();
}

// A clean end of the stream: the close handshake, or the server closing the connection.
bool is_end(const beast::error_code& ec) {
  // stream_truncated is what TLS reports when the TCP connection ends without a close alert; it
  // counts as a clean end just like eof on plain TCP.
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Folds only A to Z, independent of the locale, which suits URL schemes: "WSS" equals "wss".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  auto scheme = url.substr(0, colon);
  if (ascii_iequals(scheme, "ws")) {
    out.tls = false;
  } else if (ascii_iequals(scheme, "wss")) {
    out.tls = true;
  } else {
    return std::nullopt;
  }
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // substr throws when its start is npos, so an address that ends after the authority needs its
  // own case.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    auto c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      // A colon with nothing behind it is refused instead of falling back to the default port.
      if (port.empty()) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(ch - '0');
      // Checking after each digit keeps the value from overflowing however long the text is: it is
      // at most 65535 before a step, so at most 655359 after it. Leading zeros are accepted
      // ("0080" is 80), port 0 is not.
      if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  // The fragment is never sent to a server. The target must also begin with a slash, so an empty
  // tail becomes "/" and "?x=1" becomes "/?x=1".
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty()) {
    out.target = "/";
  } else if (tail.front() == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  return out;
}

// Everything of one socket. The members above `mu` are touched only on the I/O thread (after
// connect() has handed the socket to it); those below it are shared with callers, under it.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  // One message on its way out. `done` may be empty; otherwise it is called on the I/O thread
  // without `mu` held.
  struct Outgoing {
    bool binary = false;
    std::string data;
    std::function<void(const std::string&)> done;  // the failure's text, empty on success
  };

  asio::io_context io;  // first: destroyed last, after everything bound to it
  // Keeps io.run() from returning while nothing is pending, for example before the connect is
  // posted or while reading is paused. finish() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared before `ws`, so the context outlives the TLS stream made from it.
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<Ws> ws;
  tcp::resolver resolver{io};
  asio::steady_timer close_timer{io};
  asio::steady_timer connect_timer{io};
  bool connect_timed_out = false;
  beast::flat_buffer buffer;
  websocket::response_type response;
  // The front element is the message being written, and the write refers to its bytes in place.
  // Appending to a deque leaves existing elements where they are, so enqueue may add messages
  // during a write.
  std::deque<Outgoing> out;
  WsUrl url;
  Options options;
  bool open = false;     // upgraded and neither ended nor closing
  bool reading = false;  // a read is in flight
  bool writing = false;  // a write is in flight
  bool close_after_write = false;
  bool closed = false;   // the close has begun

  runtime::TaskHandle thread;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsFrame> frames;
  std::size_t queued_bytes = 0;
  bool read_paused = false;
  bool ended = false;
  bool clean = false;
  std::string read_error;
  bool write_failed = false;
  std::string write_error;
  bool closing = false;
  // The connect's outcome, once known.
  bool connect_done = false;
  std::optional<WsConnectError> connect_error;
  // Set before the abort is posted to the I/O thread, so a connect step that completes in between
  // sees it and stops.
  bool abort_requested = false;

  // --- connect (I/O thread) ---

  void finish_connect(std::optional<WsConnectError> error) {
    connect_timer.cancel();
    std::lock_guard lk(mu);
    if (connect_done) return;
    // An abort that coincides with another failure is still marked as cancelled, while the text of
    // that failure is kept.
    if (error && abort_requested) error->cancelled = true;
    connect_done = true;
    connect_error = std::move(error);
    cv.notify_all();
  }

  void fail_connect(const beast::error_code& ec) {
    bool aborted;
    {
      // The lock ends with this block because finish_connect takes the same mutex, which is not
      // recursive.
      std::lock_guard lk(mu);
      aborted = abort_requested;
    }
    finish_connect(WsConnectError{aborted ? "cancelled" : error_text(ec), std::nullopt, aborted});
  }

  bool aborted() {
    std::lock_guard lk(mu);
    return abort_requested;
  }

  // The TCP connection, TLS and the upgrade must be done within the handshake limit.
  void begin_connect() {
    auto self = shared_from_this();
    if (aborted()) return fail_connect(asio::error::operation_aborted);
    connect_timer.expires_after(kHandshakeLimit);
    // Cancelling the timer also runs this handler, with an error; only a real expiry may abort the
    // connect. The flag is set first so that fail_step can tell the time-out from a cancel.
    connect_timer.async_wait([self](const beast::error_code& ec) {
      if (ec) return;
      self->connect_timed_out = true;
      self->abort_connect();
    });
    resolver.async_resolve(url.host, std::to_string(url.port),
                           [self](const beast::error_code& ec, tcp::resolver::results_type results) {
                             if (ec) return self->fail_step(ec);
                             // Cancelling cannot stop a step that has already completed and whose
                             // handler is waiting to run. Without a check between the steps,
                             // async_connect would open the socket again after the abort had
                             // closed it.
                             if (self->aborted()) return self->fail_connect(asio::error::operation_aborted);
                             asio::async_connect(self->ws->next_layer().socket(), results,
                                                 [self](const beast::error_code& ec2, const tcp::endpoint&) {
                                                   if (ec2) return self->fail_step(ec2);
                                                   if (self->aborted())
                                                     return self->fail_connect(asio::error::operation_aborted);
                                                   self->after_tcp();
                                                 });
                           });
  }

  // A time-out closes the socket, so the step in progress fails with operation_aborted. That is
  // turned back into timed_out here, and the caller reads "the server did not answer in time"
  // instead of a text about an aborted operation.
  void fail_step(const beast::error_code& ec) {
    connect_timer.cancel();
    fail_connect(connect_timed_out ? beast::error_code(asio::error::timed_out) : ec);
  }

  void after_tcp() {
    auto self = shared_from_this();
    auto* tls = ws->next_layer().tls();
    if (!tls) return upgrade();
    // The server name extension carries DNS names, not addresses, so it is left out for a literal.
    // Like the verification settings below, it has to be set before the handshake starts.
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str());
    tls->set_verify_mode(ssl::verify_peer);
    tls->set_verify_callback(ssl::host_name_verification(url.host));
    tls->async_handshake(ssl::stream_base::client, [self](const beast::error_code& ec) {
      if (ec) return self->fail_step(ec);
      if (self->aborted()) return self->fail_connect(asio::error::operation_aborted);
      self->upgrade();
    });
  }

  // The connect timer keeps running through the upgrade. Beast's own timers stay off: a handshake
  // timer of the stream outlives a refused upgrade and would hold the I/O thread until it fires.
  void upgrade() {
    auto self = shared_from_this();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, kUserAgent); }));
    ws->read_message_max(options.max_message);
    // The Host header names the port only when it is not the scheme's default, and an IPv6 literal
    // gets its brackets back: "::1" with TLS on port 8443 becomes "[::1]:8443", on port 443 just
    // "[::1]".
    const bool default_port = url.port == (url.tls ? 443 : 80);
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) host += ":" + std::to_string(url.port);
    ws->async_handshake(response, host, url.target, [self](const beast::error_code& ec) {
      self->connect_timer.cancel();
      if (ec) {
        // The server answered with ordinary HTTP instead of upgrading. Its status goes to the
        // caller as a number too, so that a 401, say, can be told from a network failure.
        if (ec == websocket::error::upgrade_declined && !self->connect_timed_out) {
          const int status = self->response.result_int();
          std::string reason(self->response.reason());
          std::string text = reason.empty() ? fmt::format("the server refused the connection (HTTP {})", status)
                                            : fmt::format("the server refused the connection (HTTP {} {})", status, reason);
          return self->finish_connect(WsConnectError{std::move(text), status, false});
        }
        return self->fail_step(ec);
      }
      self->on_open();
    });
  }

  void on_open() {
    // `open` is still false here, so the shutdown that follows in connect() drops the socket
    // without a close frame.
    if (aborted()) return finish_connect(WsConnectError{"cancelled", std::nullopt, true});
    open = true;
    // Runs only inside this socket's own reads, so the socket outlives it.
    ws->control_callback([self = this](websocket::frame_type kind, beast::string_view payload) {
      WsFrame f;
      f.kind = kind == websocket::frame_type::ping   ? WsFrame::Kind::Ping
               : kind == websocket::frame_type::pong ? WsFrame::Kind::Pong
                                                     : WsFrame::Kind::Close;
      f.data.assign(payload.data(), payload.size());
      self->push(std::move(f));
    });
    start_read();
    finish_connect(std::nullopt);
  }

  // Cancels whatever the connect is doing: its handlers end with operation_aborted.
  void abort_connect() {
    resolver.cancel();
    ws->next_layer().close();
  }

  // --- reading (I/O thread) ---

  // Queues a frame for next(); true when reading should pause.
  bool push(WsFrame f) {
    std::lock_guard lk(mu);
    queued_bytes += f.data.size();
    frames.push_back(std::move(f));
    cv.notify_all();
    return frames.size() >= kPauseFrames || queued_bytes >= kPauseBytes;
  }

  // Beast allows one read at a time, so a second request while one is in flight does nothing. The
  // same holds once the connection is no longer open.
  void start_read() {
    if (!open || reading) return;
    reading = true;
    auto self = shared_from_this();
    ws->async_read(buffer, [self](const beast::error_code& ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    reading = false;
    if (ec) {
      open = false;
      {
        std::lock_guard lk(mu);
        ended = true;
        // After our own close has begun, operation_aborted only means that the socket was closed
        // on this side, so it is no failure.
        clean = is_end(ec) || (closed && ec == asio::error::operation_aborted);
        if (!clean) read_error = error_text(ec);
        cv.notify_all();
      }
      // The read ending is what completes a close in progress. When the server ends the connection
      // by itself, the I/O thread stays until close() is called, and next() can still hand out the
      // queued frames.
      if (closed) {
        abort_socket();
        finish();
      }
      return;
    }
    WsFrame f;
    f.kind = ws->got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    f.data = beast::buffers_to_string(buffer.data());
    // The message has been copied out above; the buffer must be emptied or the next message would
    // be appended to this one.
    buffer.consume(buffer.size());
    bool pause = push(std::move(f));
    if (pause) {
      std::lock_guard lk(mu);
      read_paused = true;
      return;
    }
    start_read();
  }

  // --- writing (I/O thread) ---

  void enqueue(Outgoing item) {
    if (!open || closed) {
      if (item.done) item.done("the connection is closed");
      return;
    }
    out.push_back(std::move(item));
    if (!writing) write_next();
  }

  // Sends the front message, or ends the writing when there is none or the connection is gone.
  // Each completed write comes back here through on_write, so at most one write is in flight.
  void write_next() {
    if (out.empty() || !open) {
      writing = false;
      fail_queued(open ? std::string() : std::string("the connection is closed"));
      if (close_after_write) {
        close_after_write = false;
        send_close();
      }
      return;
    }
    writing = true;
    auto self = shared_from_this();
    // Text or binary is a setting of the stream, not of the write, so it is set again for each
    // message.
    ws->binary(out.front().binary);
    ws->async_write(asio::buffer(out.front().data),
                    [self](const beast::error_code& ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(const beast::error_code& ec) {
    // Taken off the queue before anything else, so that fail_queued or write_next below does not
    // meet the finished message again.
    auto item = std::move(out.front());
    out.pop_front();
    if (ec) {
      std::string text = error_text(ec);
      {
        std::lock_guard lk(mu);
        write_failed = true;
        write_error = text;
        cv.notify_all();
      }
      if (item.done) item.done(text);
      writing = false;
      fail_queued(text);
      if (close_after_write) {
        close_after_write = false;
        abort_socket();
        finish();
      }
      return;
    }
    if (item.done) item.done({});
    write_next();
  }

  void fail_queued(const std::string& text) {
    // An empty text means success to `done`, so it is never used to fail a message. write_next
    // passes it when the connection is open, in which case the queue is already empty.
    if (text.empty()) return;
    while (!out.empty()) {
      auto item = std::move(out.front());
      out.pop_front();
      if (item.done) item.done(text);
    }
  }

  // --- closing (I/O thread) ---

  void begin_close() {
    if (closed) return;
    // Set before anything is sent, so that enqueue accepts no further message.
    closed = true;
    resolver.cancel();
    // Without a completed upgrade, or after the link has ended, there is no one to exchange close
    // frames with.
    if (!open) {
      abort_socket();
      finish();
      return;
    }
    auto self = shared_from_this();
    // The limit also covers the writes still to be finished before the close frame, so a stalled
    // server cannot hold up shutdown() for longer.
    close_timer.expires_after(kCloseLimit);
    close_timer.async_wait([self](const beast::error_code& ec) {
      if (ec) return;
      self->abort_socket();
      self->finish();
    });
    if (writing) {
      // The messages already queued still go out: write_next keeps sending until the queue is
      // empty and only then calls send_close. If a write fails, on_write drops the socket instead.
      close_after_write = true;
      return;
    }
    send_close();
  }

  void send_close() {
    auto self = shared_from_this();
    fail_queued("the connection is closed");
    ws->async_close(websocket::close_code::normal, [self](const beast::error_code& ec) {
      // The read in flight sees the server's answer and ends the link (or the time limit does);
      // without one, or when the close frame did not leave, it ends here.
      if (ec || !self->reading) {
        self->abort_socket();
        self->finish();
      }
    });
  }

  void abort_socket() {
    open = false;
    ws->next_layer().close();
  }

  // Lets the I/O thread end once the handlers still queued have run.
  void finish() {
    close_timer.cancel();
    connect_timer.cancel();
    work.reset();
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }

  // An exception thrown by a handler leaves io.run(), which may then simply be called again; the
  // loop goes on with the remaining handlers, so that a waiting connect() or shutdown() still gets
  // its answer.
  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        JYR_ERROR(kTarget, "websocket: {}", e.what());
      }
    }
  }

  // Any thread: starts the close once and waits for the I/O thread.
  void shutdown() {
    {
      std::lock_guard lk(mu);
      // Makes queue_message refuse new messages at once, before the posted close has run.
      closing = true;
      abort_requested = true;
    }
    asio::post(io, [self = shared_from_this()] {
      // An established connection is not aborted here, as that would close the socket before the
      // close frame could be sent.
      if (!self->connect_done_now()) self->abort_connect();
      self->begin_close();
    });
    thread.join();
  }

  bool connect_done_now() {
    std::lock_guard lk(mu);
    return connect_done;
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { close(); }

void WebSocket::close() {
  if (!impl_) return;
  // Makes a repeated close(), such as the destructor's after an explicit one, do nothing.
  if (impl_->thread.is_finished()) return;
  impl_->shutdown();
}

// Blocks until the connect has succeeded or failed. Handlers and the thread share ownership of
// Impl, so it lives as long as one of them still needs it.
tl::expected<std::unique_ptr<WebSocket>, WsConnectError> WebSocket::connect(std::string_view url,
                                                                             const runtime::CancelToken& cancel,
                                                                             Options options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return tl::unexpected(WsConnectError{"not a WebSocket address (ws:// or wss://)", std::nullopt, false});
  if (cancel.is_cancelled()) return tl::unexpected(WsConnectError{"cancelled", std::nullopt, true});

  auto impl = std::make_shared<Impl>();
  impl->url = *parsed;
  impl->options = options;
  try {
    if (parsed->tls) {
      impl->tls_ctx.emplace(ssl::context::tls_client);
      beast::error_code ec;
      impl->tls_ctx->set_default_verify_paths(ec);
      if (ec) return tl::unexpected(WsConnectError{"cannot set up TLS: " + ec.message(), std::nullopt, false});
      SSL_CTX_set_min_proto_version(impl->tls_ctx->native_handle(), TLS1_2_VERSION);
    }
    impl->ws = std::make_unique<Ws>(impl->io, impl->tls_ctx ? &*impl->tls_ctx : nullptr);
  } catch (const std::exception& e) {
    return tl::unexpected(WsConnectError{std::string("cannot set up the connection: ") + e.what(), std::nullopt, false});
  }

  impl->thread = runtime::spawn("websocket", [impl] { impl->run(); });
  if (!impl->thread) return tl::unexpected(WsConnectError{"cannot start the connection's thread", std::nullopt, false});
  asio::post(impl->io, [impl] { impl->begin_connect(); });

  {
    // The callback holds a weak reference, so the registration does not extend the socket's life.
    // It locks `mu`; the registration is therefore made before `mu` is taken here, and since `lk`
    // is declared after `reg`, the mutex is released before the registration goes.
    auto reg = cancel.on_cancel([weak = std::weak_ptr<Impl>(impl)] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lk(s->mu);
        s->abort_requested = true;
      }
      asio::post(s->io, [s] { s->abort_connect(); });
    });
    std::unique_lock lk(impl->mu);
    // The cancel is not watched here: it aborts the step in progress, whose handler then reports
    // through finish_connect. That way the I/O thread has let go of the connect before this
    // returns.
    impl->cv.wait(lk, [&] { return impl->connect_done; });
  }
  if (impl->connect_error) {
    auto error = *impl->connect_error;
    // The I/O thread still runs after a failed connect, held by the work guard, and has to be
    // ended and joined.
    impl->shutdown();
    return tl::unexpected(std::move(error));
  }
  return std::make_unique<WebSocket>(std::move(impl));
}

// Frames that are already queued come before a failure, the end, a cancel or the time-out, so
// nothing received is lost. A failure or end is not cleared and is answered again by each later
// call.
WsEvent WebSocket::next(std::chrono::steady_clock::time_point deadline, const runtime::CancelToken& cancel) {
  auto& s = *impl_;
  std::unique_lock lk(s.mu);
  auto ready = [&] { return !s.frames.empty() || s.ended || s.write_failed; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cancel.wait_until_or_cancel(lk, s.cv, ready);
  } else {
    cancel.wait_until_or_cancel(lk, s.cv, deadline, ready);
  }
  WsEvent ev;
  if (!s.frames.empty()) {
    ev.kind = WsEvent::Kind::Frame;
    ev.frame = std::move(s.frames.front());
    s.frames.pop_front();
    s.queued_bytes -= ev.frame.data.size();
    // Resuming needs both amounts below half, at most 31 frames and less than 16 MiB, so that
    // reading does not stop and start with every frame. The read is posted because `reading` and
    // `ws` belong to the I/O thread.
    if (s.read_paused && s.frames.size() < kPauseFrames / 2 && s.queued_bytes < kPauseBytes / 2) {
      s.read_paused = false;
      asio::post(s.io, [self = impl_] { self->start_read(); });
    }
    return ev;
  }
  if (s.write_failed) {
    ev.kind = WsEvent::Kind::Failed;
    ev.error = s.write_error;
    ev.write_failed = true;
    return ev;
  }
  if (s.ended) {
    ev.kind = s.clean || s.read_error.empty() ? WsEvent::Kind::Closed : WsEvent::Kind::Failed;
    ev.error = s.read_error;
    return ev;
  }
  ev.kind = cancel.is_cancelled() ? WsEvent::Kind::Cancelled : WsEvent::Kind::Timeout;
  return ev;
}

namespace {

// False means refused, and `done` will not be called. True means only that the message was handed
// to the I/O thread; later failures show in `done` or in next().
bool queue_message(const std::shared_ptr<WebSocket::Impl>& impl, bool binary, std::string data,
                   std::function<void(const std::string&)> done) {
  {
    std::lock_guard lk(impl->mu);
    if (impl->write_failed || impl->ended || impl->closing) return false;
  }
  asio::post(impl->io, [impl, binary, data = std::move(data), done = std::move(done)]() mutable {
    impl->enqueue(WebSocket::Impl::Outgoing{binary, std::move(data), std::move(done)});
  });
  return true;
}

}  // namespace

bool WebSocket::send_text(std::string text) { return queue_message(impl_, false, std::move(text), nullptr); }

bool WebSocket::send_binary(std::string bytes) { return queue_message(impl_, true, std::move(bytes), nullptr); }

// Waits until the message has been written, which does not mean that the server has processed it.
// Answers nullopt on success, otherwise the failure's text.
std::optional<std::string> WebSocket::send_text_wait(std::string text, const runtime::CancelToken& cancel) {
  auto [tx, rx] = runtime::oneshot<std::string>();
  // std::function requires a callable that can be copied; holding the sender through a shared_ptr
  // makes the lambda copyable whatever the sender allows.
  auto sender = std::make_shared<runtime::OneshotSender<std::string>>(std::move(tx));
  if (!queue_message(impl_, false, std::move(text), [sender](const std::string& error) { sender->send(error); })) {
    std::lock_guard lk(impl_->mu);
    // write_error is empty when the refusal comes from a close or from the end of the stream
    // rather than from a failed write.
    return impl_->write_error.empty() ? std::string("the connection is closed") : impl_->write_error;
  }
  auto result = rx.recv(cancel);
  // A cancel ends only the wait: the message is not withdrawn and may still be sent.
  if (!result) return std::string(cancel.is_cancelled() ? "cancelled" : "the connection is closed");
  if (result->empty()) return std::nullopt;
  return *result;
}

}  // namespace jyr_core::net
