#pragma once

// Scripted S3 and WebDAV servers on 127.0.0.1 (over HttpServer) for what a broken or hostile
// server sends: sizes that do not fit a signed 64-bit number, bodies that never end, a Range that
// is ignored, hrefs outside the folder asked for, folders that contain themselves, redirects.
//
//   jyr_test::HostileS3 s3;                       // one bucket "b"
//   s3.add_file("data/ok.txt", "fine");
//   s3.add_file("data/huge.bin", "tiny");
//   s3.set_listed_size("data/huge.bin", "9223372036854775808");
//   auto fs = s3.fs();                            // an S3Fs over the server
//
//   jyr_test::HostileDav dav;
//   dav.add_dir("/dav/loop");
//   dav.add_href("/dav/loop", "/elsewhere/x.txt", false);   // listed with the folder's children
//   auto fs = dav.fs();
//
// Both keep what they are sent (uploads, deletes) and record every request as "METHOD path".
// A script may answer any request itself first (`set_override`).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "tests/support/http_server.hpp"

namespace jyr_test {

// What one scripted file does.
struct HostileFile {
  std::string content;
  std::optional<std::string> listed_size;  // the size text of listings and stat, else the content's
  bool endless = false;                    // GET sends the content, then bytes without end
  bool ignores_range = false;              // GET answers 200 with the whole content, Range or not
};

// The percent-decoded bytes of a URL path.
std::string url_decode(std::string_view text);

class HostileS3 {
 public:
  HostileS3();
  ~HostileS3();

  void add_file(const std::string& key, std::string content);
  void set_listed_size(const std::string& key, std::string size);
  void set_endless(const std::string& key);
  void set_ignores_range(const std::string& key);
  // The request is answered by the function when it gives a reply.
  void set_override(std::function<std::optional<HttpReply>(const HttpExchange&)> f);

  std::shared_ptr<jyr_core::fs::FileSystem> fs();
  HttpServer& server() { return *server_; }
  std::vector<std::string> requests() const;
  std::optional<std::string> object(const std::string& key) const;

 private:
  HttpReply answer(const HttpExchange& ex);
  mutable std::mutex mu_;
  std::map<std::string, HostileFile> objects_;
  std::function<std::optional<HttpReply>(const HttpExchange&)> override_;
  std::vector<std::string> requests_;
  std::unique_ptr<HttpServer> server_;
};

class HostileDav {
 public:
  HostileDav();
  ~HostileDav();

  void add_dir(const std::string& path);
  void add_file(const std::string& path, std::string content);
  // An extra response of the folder's listing with this href as it stands (not encoded further).
  void add_href(const std::string& dir, std::string href, bool collection, std::uint64_t size = 0);
  // Every folder below `dir` is `dir` itself: a PROPFIND of /dir/a/b/a lists what /dir lists.
  void set_self_containing(const std::string& dir);
  void set_endless(const std::string& path);
  void set_ignores_range(const std::string& path);
  void set_listed_size(const std::string& path, std::string size);
  void set_override(std::function<std::optional<HttpReply>(const HttpExchange&)> f);

  std::shared_ptr<jyr_core::fs::FileSystem> fs();
  HttpServer& server() { return *server_; }
  std::vector<std::string> requests() const;
  std::size_t count(const std::string& method) const;
  bool exists(const std::string& path) const;

 private:
  struct Node {
    bool dir = false;
    HostileFile file;
    std::vector<std::string> children;
    std::vector<std::tuple<std::string, bool, std::uint64_t>> hrefs;
  };
  HttpReply answer(const HttpExchange& ex);
  // The node a path reaches; its own path in `real`.
  Node* resolve(const std::string& path, std::string* real = nullptr);
  void add_node(const std::string& path, Node node);

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> self_containing_;
  std::function<std::optional<HttpReply>(const HttpExchange&)> override_;
  std::vector<std::string> requests_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace jyr_test
