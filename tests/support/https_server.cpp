/*
 * Serves preset replies over TLS from a single background thread, one request per connection.
 * start loads the certificate, listens and launches serve, which polls for a client and passes it
 * to handle; handle reads the request head, looks up the route and writes the reply. The test's
 * thread and the server thread share routes_ and counts_ under mu_, so routes can be set while the
 * server runs.
 */
#include "tests/support/https_server.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace jyr_test {

tl::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::start(const std::string& cert_file,
                                                                           const std::string& key_file) {
  // Owns the half-built server: on an early return its destructor releases whatever has been set
  // so far, which is why that destructor checks each member.
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return tl::unexpected("cannot load " + cert_file + " and " + key_file);
  }
  s->ctx_ = ctx;
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->listen_fd_, 16) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return tl::unexpected(std::string("cannot listen on 127.0.0.1"));
  s->port_ = ntohs(a.sin_port);
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller,
  // as the object itself does not move.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  // An idle serve loop sees stop_ within its 100 ms poll timeout. The socket is closed only after
  // the join, while nothing polls it any more.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::set(const std::string& path, Route route) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(route);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

int HttpsServer::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);  // one connection at a time is all the tests need
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string req;
  char buf[4096];
  // Stops at the blank line after the headers; a request body is not waited for.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, std::size_t(n));
  }
  std::string path;
  if (auto sp = req.find(' '); sp != std::string::npos) {
    auto sp2 = req.find(' ', sp + 1);
    // The query stays in the path, so "/a?x=1" and "/a" are separate routes and separate counts.
    path = req.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  Route route{"not found", 404, "text/plain"};
  {
    std::lock_guard lk(mu_);
    ++counts_[path];
    // Copied under the lock, so a later set cannot change a reply that is being sent.
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Type: " + route.content_type +
                     "\r\nConnection: close\r\n";
  if (route.send_length) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  head += "\r\n";
  SSL_write(ssl, head.data(), int(head.size()));
  std::size_t n = route.cut_after ? std::min(*route.cut_after, route.body.size()) : route.body.size();
  std::size_t off = 0;
  while (off < n) {
    // Sends at most 16384 bytes a call, the most one TLS record holds: 40000 bytes go out as
    // 16384, 16384 and 7232.
    int w = SSL_write(ssl, route.body.data() + off, int(std::min<std::size_t>(n - off, 16384)));
    if (w <= 0) break;
    off += std::size_t(w);
  }
  // A cut connection just drops; a whole reply ends with a proper TLS close.
  if (!route.cut_after) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace jyr_test
