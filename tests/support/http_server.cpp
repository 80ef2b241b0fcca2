/*
 * Answers HTTP/1.1 requests as a handler dictates, over plain sockets or TLS, with one accepting
 * thread and one thread per connection. The constructor binds, listens and starts accept_loop,
 * which hands each socket to serve; serve then repeats read_request, handler and reply until a
 * fault, a close or the stop flag ends it. m_ guards the request log, the worker list and the list
 * of open sockets. The destructor sets stop_ first and then shuts those sockets down, so that a
 * thread woken from a blocking call finds the flag and leaves.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/peers.hpp"

namespace jyr_test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One accepted connection, plain or TLS.
struct Conn {
  // Not owned: the destructor ends only the TLS session, and serve closes the socket.
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;  // read but not yet used

  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  // Reads more into buf; false at the end or on failure.
  bool fill() {
    char tmp[65536];
    long n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool send_all(std::string_view data) {
    // One call may take only part of the data, so the view advances by what was written.
    while (!data.empty()) {
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<std::string> line() {
    // Looks in buf before reading, since one fill can bring in several lines and part of the body.
    // The CRLF is dropped, so an empty string is a blank line, while nullopt means the connection
    // ended first.
    for (;;) {
      std::size_t eol = buf.find("\r\n");
      if (eol != std::string::npos) {
        std::string l = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> take(std::size_t n) {
    // Bytes beyond n stay in buf for the next call, so a following request on the same connection
    // is not lost.
    while (buf.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
};

// Takes one request off the connection; nullopt covers a closed peer, a malformed request line and
// a body that ends early, and makes serve end the connection.
std::optional<HttpExchange> read_request(Conn& c) {
  HttpExchange ex;
  auto first = c.line();
  if (!first) return std::nullopt;
  std::size_t sp1 = first->find(' '), sp2 = first->rfind(' ');
  // Two separate spaces are required: "GET /a?x=1 HTTP/1.1" has them at 3 and 10, so the target is
  // the 6 characters from index 4.
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  ex.method = first->substr(0, sp1);
  ex.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    auto l = c.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    std::size_t colon = l->find(':');
    if (colon == std::string::npos) continue;
    std::string value = l->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    ex.headers.emplace_back(l->substr(0, colon), value);
  }
  // Tested first, so a Content-Length sent next to chunked coding is ignored.
  if (auto te = ex.header("transfer-encoding"); te && iequals(*te, "chunked")) {
    ex.chunked = true;
    for (;;) {
      auto size_line = c.line();
      if (!size_line) return std::nullopt;
      // Sizes are hexadecimal, so "1a" means 26 bytes; stoul stops at the first other character,
      // which passes over an extension after ';'.
      std::size_t n = std::stoul(*size_line, nullptr, 16);
      if (n == 0) {
        while (auto trailer = c.line())
          if (trailer->empty()) break;
        break;
      }
      auto piece = c.take(n);
      // The two extra bytes are the CRLF after the chunk's data; left in buf, they would be read
      // as the next size line.
      if (!piece || !c.take(2)) return std::nullopt;
      ex.body += *piece;
    }
  } else if (auto cl = ex.header("content-length")) {
    auto body = c.take(std::stoull(*cl));
    if (!body) return std::nullopt;
    ex.body = std::move(*body);
  }
  return ex;
}

}  // namespace

std::optional<std::string> HttpExchange::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string HttpExchange::path() const { return target.substr(0, target.find('?')); }

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  return r;
}

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls, int port) : handler_(std::move(handler)), tls_(std::move(tls)) {
  // OpenSSL writes with write(2): a client that hangs up first must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls_->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test HTTPS server: cannot load " + tls_->cert);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test HTTP server: cannot listen");
  // Reads the bound address back, which is how the real port becomes known when the caller passed
  // 0.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard g(m_);
    // Wakes workers blocked on their sockets. Notifying under the same lock means that a worker
    // which saw stop_ unset is already waiting and cannot miss it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    stopped_.notify_all();
  }
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(m_);
    // The acceptor has ended, so no worker can be added now. The joins happen outside the lock
    // because workers take m_ in done() before they finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::url(const std::string& path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<HttpExchange> HttpServer::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

void HttpServer::accept_loop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard g(m_);
    // The destructor sets stop_ before it takes m_, so a new socket is either listed in time to be
    // shut down or closed here.
    if (stop_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  Conn c;
  c.fd = fd;
  // Must run before the close: the system can reuse a closed descriptor number, and the destructor
  // would then shut down an unrelated socket.
  auto done = [&] {
    std::lock_guard g(m_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  };
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      done();
      SSL_free(c.ssl);
      c.ssl = nullptr;
      ::close(fd);
      return;
    }
  }
  while (!stop_) {
    auto ex = read_request(c);
    if (!ex) break;
    {
      std::lock_guard g(m_);
      requests_.push_back(*ex);
    }
    // Called without m_ held, so a handler may call requests(); handlers of different connections
    // can run at the same time.
    HttpReply reply = handler_(*ex);
    if (reply.drop) break;
    if (reply.stall) {
      std::unique_lock lk(m_);
      stopped_.wait(lk, [&] { return stop_.load(); });
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      head += n + ": " + v + "\r\n";
      if (iequals(n, "content-length")) has_length = true;
    }
    // The length is that of the whole body even with cut_after: 100 bytes cut at 40 announce 100
    // and send 40. A length set by the handler is kept instead.
    if (!has_length && !reply.endless && ex->method != "HEAD" && reply.status != 204 && reply.status != 304)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close_after || reply.cut_after || reply.endless) head += "Connection: close\r\n";
    head += "\r\n";
    if (!c.send_all(head)) break;
    if (reply.hang_after_headers) {
      std::unique_lock lk(m_);
      stopped_.wait(lk, [&] { return stop_.load(); });
      break;
    }
    if (ex->method == "HEAD") {
      if (reply.close_after) break;
      continue;
    }
    std::string_view body = reply.body;
    if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
    if (reply.drip_pieces > 1) {
      // Rounds up so that no more than drip_pieces pieces result: 10 bytes in 4 pieces go out as
      // 3, 3, 3 and 1.
      std::size_t piece = (body.size() + reply.drip_pieces - 1) / reply.drip_pieces;
      bool ok = true;
      for (std::size_t off = 0; off < body.size() && ok && !stop_; off += piece) {
        ok = c.send_all(body.substr(off, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.drip_ms));
      }
      if (!ok) break;
    } else if (!c.send_all(body)) {
      break;
    }
    if (reply.endless) {
      const std::string more(64 * 1024, 'x');
      while (!stop_ && c.send_all(more)) {
      }
      break;
    }
    if (reply.cut_after || reply.close_after) break;
  }
  done();
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    // Cleared because the destructor of c runs later and would free the session again.
    c.ssl = nullptr;
  }
  ::close(fd);
}

TlsFiles test_ca_server_files() {
  auto env = peer_env("ca");
  if (!env) throw std::runtime_error(env.error());
  return {env->at("SERVER_CERT"), env->at("SERVER_KEY")};
}

std::string test_ca_file() {
  auto env = peer_env("ca");
  if (!env) throw std::runtime_error(env.error());
  return env->at("CA_FILE");
}

}  // namespace jyr_test
