#pragma once

// Scripted S3 and WebDAV servers of the hostile peer (scripts/peers start hostile) for what a
// broken or hostile server sends: sizes that do not fit a signed 64-bit number, bodies that never
// end, a Range that is ignored, hrefs outside the folder asked for, folders that contain
// themselves, redirects. Each object is a server of its own, ended with it.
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
// Both keep what they are sent (uploads, deletes) and record every request as "METHOD path"
// with its headers. A rule may answer chosen requests itself (`add_rule`).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/fs.hpp"
#include "tests/support/hostile_instance.hpp"

namespace jyr_test {

// The answer of the requests a rule matches, in place of the server's own.
struct HttpRule {
  std::string method;  // empty: every method
  std::string path;    // the path as sent (still encoded, before '?'); empty: every path
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::size_t> cut_after;  // announce the whole body, send this many bytes, close
  std::optional<int> times;              // only the first this many matching requests
};

// A request as the server received it.
struct HttpRecord {
  std::string line;                            // "METHOD path"
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<std::string> header(const std::string& lower_name) const;
};

// The calls S3 and WebDAV share.
class HostileHttp {
 public:
  explicit HostileHttp(const std::string& kind) : server_(kind) {}

  void set_endless(const std::string& path);
  void set_ignores_range(const std::string& path);
  void set_listed_size(const std::string& path, std::string size);
  void add_rule(const HttpRule& rule);

  std::uint16_t port() const { return server_.port(); }
  // Every request, "METHOD path" (S3: the path as sent; WebDAV: decoded).
  std::vector<std::string> requests() const { return server_.request_lines(); }
  std::vector<HttpRecord> received() const;
  std::size_t count(const std::string& method) const;

 protected:
  HostileInstance server_;
};

class HostileS3 : public HostileHttp {
 public:
  HostileS3() : HostileHttp("s3") {}

  void add_file(const std::string& key, std::string content);
  std::shared_ptr<jyr_core::fs::FileSystem> fs();
  std::optional<std::string> object(const std::string& key) const { return server_.read(key); }
};

class HostileDav : public HostileHttp {
 public:
  HostileDav() : HostileHttp("webdav") {}

  void add_dir(const std::string& path);
  void add_file(const std::string& path, std::string content);
  // An extra response of the folder's listing with this href as it stands (not encoded further).
  void add_href(const std::string& dir, std::string href, bool collection, std::uint64_t size = 0);
  // Every folder below `dir` is `dir` itself: a PROPFIND of /dir/a/b/a lists what /dir lists.
  void set_self_containing(const std::string& dir);

  std::shared_ptr<jyr_core::fs::FileSystem> fs();
  bool exists(const std::string& path) const;
};

}  // namespace jyr_test
