#pragma once

// A small HTTPS server for tests, on 127.0.0.1 and a free port, with the certificate of the test
// CA's peer (scripts/peers.d/ca.sh; put "ca" in the test folder's PEERS). Each path answers what
// the test set for it, including faults a plain file server cannot make: no Content-Length, or a
// body cut short after some bytes.
//
//   auto ca = jyr_test::peer_env("ca");
//   auto server = jyr_test::HttpsServer::start(ca->at("SERVER_CERT"), ca->at("SERVER_KEY"));
//   (*server)->set("/updates/latest.json", {.body = manifest, .content_type = "application/json"});
//   (*server)->set("/a.tar.gz", {.body = bytes, .send_length = false});
//   setenv("SSL_CERT_FILE", ca->at("CA_FILE").c_str(), 1);   // so clients trust it
//   (*server)->url("/updates/latest.json")                   // https://localhost:PORT/updates/latest.json
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

namespace jyr_test {

class HttpsServer {
 public:
  struct Route {
    std::string body;
    int status = 200;
    std::string content_type = "application/octet-stream";
    bool send_length = true;                // false: the body ends when the connection closes
    std::optional<std::size_t> cut_after;   // the connection drops after this many body bytes
  };

  static tl::expected<std::unique_ptr<HttpsServer>, std::string> start(const std::string& cert_file,
                                                                       const std::string& key_file);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void set(const std::string& path, Route route);
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // How many requests asked for that path.
  int requests(const std::string& path) const;

 private:
  HttpsServer() = default;
  void serve();
  void handle(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
};

}  // namespace jyr_test
