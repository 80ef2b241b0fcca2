#pragma once

// The HTTP client of the HTTP-based backends (S3, WebDAV, remote computers) and of the program's
// own web calls, on libcurl.
//
//   auto client = http::build_client(std::chrono::seconds(10));
//   if (!client) return fail(client.error());
//   http::Request req{"GET", "https://files.example.org/a.txt"};
//   req.headers.push_back({"range", "bytes=0-99"});
//   auto resp = client->send(std::move(req));
//   if (!resp) return fail(http::classify_error(resp.error()));
//   if (resp->status() != 206) ...;
//   auto n = http::copy_body(std::move(*resp), sink, cancel);
//
// A Client is a handle: copies share one connection pool and one I/O thread, which drives every
// request of the pool without blocking; callers block only on their own request. Settings are
// fixed when the client is built: User-Agent "JYR-Transfer/0.3.7", the given connect time-out,
// a read time-out (Timings::http_read_timeout: no byte for that long ends the request), idle
// pooled connections dropped after Timings::http_pool_idle, certificates always verified against
// the roots OpenSSL itself uses (SSL_CERT_FILE and SSL_CERT_DIR honoured), no redirects followed,
// no "Expect: 100-continue", no time limit on a whole request unless the request sets one
// (Request::total_timeout), only http and https.
//
// Bodies are streamed both ways: a request body can be a ByteReader read on the caller's thread
// while the request runs, and a response body is handed over piece by piece (Response::next_piece);
// at most a few MiB of either are buffered at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/byte_io.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs::http {

struct Header {
  std::string name;
  std::string value;
  // Never shown in a log line or an error (credentials).
  bool sensitive = false;
};

// A request body: none, bytes held in memory, or a stream read as the request goes out.
class Body {
 public:
  Body() = default;
  static Body bytes(Bytes data);
  static Body text(std::string_view data);
  // The reader is borrowed: it must outlive the request, which reads it on the calling thread
  // (inside send, and inside the response's reads while the body is still going out). With a
  // length the request carries Content-Length; without one it is sent chunked.
  static Body stream(ByteReader& reader, std::optional<std::uint64_t> length = std::nullopt);

  bool empty() const { return kind_ == Kind::None; }

 private:
  friend class Client;
  enum class Kind { None, Memory, Stream };
  Kind kind_ = Kind::None;
  Bytes data_;
  ByteReader* reader_ = nullptr;
  std::optional<std::uint64_t> length_;
};

struct Request {
  std::string method;  // "GET", "HEAD", "PUT", "POST", "DELETE", "PROPFIND", ...
  std::string url;     // absolute http:// or https:// URL, already encoded
  std::vector<Header> headers;  // sent in this order, after the client's own
  Body body;
  // When set, the request ends with Cancelled as soon as the token is cancelled: while its body
  // is read and sent, and while its reply is awaited. Without one a request runs to its end.
  std::optional<runtime::CancelToken> cancel;
  // When set, the whole request (connecting, the reply's head and its whole body) must end within
  // this time, else it fails as a time-out (Error::is_timeout). The read time-out is then no
  // shorter than it: a reply that is made whole before it is sent may stay silent until then.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// A failure of the client. `code` is libcurl's result code; the flags say what kind of failure
// it is, decided by that code. `cause` holds an error that is not the client's own: the request
// body's reader failed, or the request's token was cancelled.
struct Error {
  int code = 0;
  std::string description;
  std::optional<CoreError> cause;

  bool is_timeout() const;
  bool is_connect() const;
  // libcurl's "Out of memory": what the server sent did not fit its buffers (a header line of more
  // than 100 KiB), not a lack of memory.
  bool is_oversized_reply() const;
};

// The longest address a request is sent to; a longer one is refused before libcurl sees it.
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;

template <class T>
using HttpResult = tl::expected<T, Error>;

namespace detail {
struct Transfer;
struct Pool;
}  // namespace detail

// A reply whose status line and headers have arrived; its body is read from it. Dropping a
// response before its body is read to the end abandons the request (its connection is closed).
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return status_; }
  // Every header of the final reply in the order received; names as the server wrote them.
  const std::vector<Header>& headers() const { return headers_; }
  // The first header of that name (ASCII case ignored); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body (never empty), or none at the end. With a token, waiting for the
  // piece ends with Error{cause = Cancelled} when it is cancelled.
  HttpResult<std::optional<Bytes>> next_piece(const runtime::CancelToken* cancel = nullptr);
  // The rest of the body, at most `limit` bytes: reading stops there and the rest is not fetched.
  HttpResult<Bytes> read_bytes(std::uint64_t limit = UINT64_MAX);
  // The rest of the body (at most `limit` bytes of it) as text: decoded by the charset of
  // Content-Type (UTF-8 when none is named or the name is unknown), ill-formed sequences replaced
  // by U+FFFD.
  HttpResult<std::string> read_text(std::uint64_t limit = UINT64_MAX);

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::Transfer> t);
  void abandon();
  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<detail::Transfer> t_;
  int status_ = 0;
  std::vector<Header> headers_;
  bool finished_ = false;
};

class Client {
 public:
  // An empty handle, which sends nothing; build_client makes working ones.
  Client() = default;

  // Sends the request and waits for the status line and headers of the final reply (every status
  // counts: a 404 is a response, not an error). Failures: a transport failure (connection,
  // TLS, time-out, a header libcurl refuses), the body reader's failure, or the token's cancel.
  HttpResult<Response> send(Request request) const;
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  friend Result<Client> build_client(std::chrono::milliseconds connect_timeout);
  explicit Client(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

// The user agent of every request.
inline constexpr std::string_view kUserAgent = "JYR-Transfer/0.3.7";

// Builds a client with its own pool. Fails with Connection "cannot set up HTTPS: {}" when the
// HTTP or TLS layer cannot be set up.
Result<Client> build_client(std::chrono::milliseconds connect_timeout);

// The standard reason phrase of a status (RFC 9110), none for a status that has none.
std::optional<std::string_view> reason_phrase(int status);

// The value of an Authorization header for basic authentication: "Basic " and the Base64 of
// "user:password".
std::string basic_auth(std::string_view user, std::string_view password);

}  // namespace jyr_core::fs::http

namespace jyr_core {
// The shared HTTP code is reached as jyr_core::http too.
namespace http = fs::http;
}  // namespace jyr_core
