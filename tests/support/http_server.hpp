#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for the tests of the HTTP client and its backends: the
// handler sees each request and says how to answer it, including the faulty answers real
// servers give (silence, a body cut short, a Range ignored). With TLS files it speaks HTTPS.
//
//   jyr_test::HttpServer server([](const jyr_test::HttpExchange& ex) {
//     return jyr_test::HttpReply::text(200, "hello");
//   });
//   client.send({"GET", server.url("/a")});

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jyr_test {

struct HttpExchange {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // the body came in chunked transfer coding

  // The first header of that name (ASCII case ignored); none when absent.
  std::optional<std::string> header(const std::string& name) const;
  // The path part of the target (before '?').
  std::string path() const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Faults.
  bool stall = false;                     // send nothing at all until the server stops
  bool hang_after_headers = false;        // send the headers, then nothing until the server stops
  std::optional<std::size_t> cut_after;   // announce the whole body, send this many bytes, close
  std::size_t drip_pieces = 0;            // send the body in this many pieces, one per drip_ms
  int drip_ms = 0;
  bool close_after = false;               // close the connection after this reply
  bool drop = false;                      // close the connection at once, without a reply (a
                                          // keep-alive the server gave up on as the request came)
  bool endless = false;                   // after the body, send 'x' bytes without end (no length is
                                          // announced; the body ends when the connection does) until
                                          // the client goes away or the server stops

  static HttpReply text(int status, std::string body, std::string content_type = "text/plain");
  static HttpReply xml(int status, std::string body) { return text(status, std::move(body), "application/xml"); }
  static HttpReply empty(int status) { return text(status, ""); }
};

struct TlsFiles {
  std::string cert;
  std::string key;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  // `port`: the port to listen on; 0 takes a free one.
  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, int port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https and "localhost" with TLS, to match the certificate).
  std::string url(const std::string& path = "") const;
  // Every request received so far, in order.
  std::vector<HttpExchange> requests() const;
  // Connections accepted so far.
  std::size_t connections() const { return connections_; }

 private:
  void accept_loop();
  void serve(int fd);
  Handler handler_;
  std::optional<TlsFiles> tls_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex m_;
  std::condition_variable stopped_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<HttpExchange> requests_;
};

// The test CA's server certificate and key (the "ca" peer), for HTTPS servers.
TlsFiles test_ca_server_files();
// The test CA's certificate file (point SSL_CERT_FILE at it).
std::string test_ca_file();

}  // namespace jyr_test
