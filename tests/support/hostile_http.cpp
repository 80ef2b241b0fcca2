/*
 * Scripts the peer's HTTP instances and reads back what they recorded. Each setter is one control
 * request that changes the instance behind server_, so a script call must come before the client
 * request it is meant to affect. The fs() methods build a real client file system on the
 * instance's port, and its traffic then shows up in received(), requests() and count(). Paths and
 * contents cross the control channel through wire() and come back through unwire().
 */
#include "tests/support/hostile_http.hpp"

#include <chrono>

#include "core/fs/http/http.hpp"
#include "core/fs/s3/s3.hpp"
#include "core/fs/webdav/webdav.hpp"

namespace jyr_test {

using namespace std::chrono_literals;
using jyr_core::Json;

// The lookup is exact and folds no case: ask for "content-length", since "Content-Length" does not
// match a lower-case key.
std::optional<std::string> HttpRecord::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

void HostileHttp::set_endless(const std::string& path) { server_.call("endless", {{"path", wire(path)}}); }

void HostileHttp::set_ignores_range(const std::string& path) { server_.call("ignores_range", {{"path", wire(path)}}); }

// The size travels as text, so it can be a number no integer type holds.
void HostileHttp::set_listed_size(const std::string& path, std::string size) {
  server_.call("listed_size", {{"path", wire(path)}, {"size", size}});
}

void HostileHttp::add_rule(const HttpRule& rule) {
  Json args{{"status", rule.status}, {"headers", Json::array()}, {"body", wire(rule.body)}};
  // Unset conditions are left out of the request instead of being sent empty. The optionals are
  // tested for presence, not value, so a cut_after of 0 is still sent.
  if (!rule.method.empty()) args["method"] = rule.method;
  if (!rule.path.empty()) args["path"] = wire(rule.path);
  for (const auto& [name, value] : rule.headers) args["headers"].push_back(Json::array({name, value}));
  if (rule.cut_after) args["cut_after"] = *rule.cut_after;
  if (rule.times) args["times"] = *rule.times;
  server_.call("rule", std::move(args));
}

std::vector<HttpRecord> HostileHttp::received() const {
  std::vector<HttpRecord> out;
  // Held in a variable because at() returns a reference into it; looping over a temporary's member
  // would leave that reference dangling.
  const Json got = server_.call("requests");
  for (const auto& r : got.at("requests")) {
    HttpRecord rec;
    rec.line = unwire(r.at("line"));
    for (const auto& [name, value] : r.at("headers").items()) rec.headers[name] = unwire(value);
    out.push_back(std::move(rec));
  }
  return out;
}

std::size_t HostileHttp::count(const std::string& method) const {
  std::size_t n = 0;
  // The space makes the whole method match: "PROP" does not count "PROPFIND /x". Searching from
  // position 0 tests only the start of the line.
  for (const auto& r : requests()) n += r.rfind(method + " ", 0) == 0;
  return n;
}

// ---- S3 ----

void HostileS3::add_file(const std::string& key, std::string content) {
  server_.call("file", {{"path", wire(key)}, {"content", wire(content)}});
}

std::shared_ptr<jyr_core::fs::FileSystem> HostileS3::fs() {
  namespace s3 = jyr_core::fs::s3;
  auto f = s3::S3Fs::address_fields("127.0.0.1", port(), "us-east-1");
  f.scheme = "http";
  f.access_key = "AK";
  f.secret_key = "SK";
  f.client = jyr_core::fs::http::build_client(5s).value();
  return std::make_shared<s3::S3Fs>(std::move(f));
}

// ---- WebDAV ----

void HostileDav::add_dir(const std::string& path) { server_.call("dir", {{"path", wire(path)}}); }

void HostileDav::add_file(const std::string& path, std::string content) {
  server_.call("file", {{"path", wire(path)}, {"content", wire(content)}});
}

void HostileDav::add_href(const std::string& dir, std::string href, bool collection, std::uint64_t size) {
  server_.call("href", {{"dir", wire(dir)}, {"href", wire(href)}, {"collection", collection}, {"size", size}});
}

void HostileDav::set_self_containing(const std::string& dir) {
  server_.call("self_containing", {{"path", wire(dir)}});
}

std::shared_ptr<jyr_core::fs::FileSystem> HostileDav::fs() {
  // A failed connect gives a null pointer instead of an exception, so check the result before
  // using it.
  auto fs = jyr_core::fs::webdav::WebDavFs::connect("127.0.0.1", port(), false, "ann", "pw", 5s);
  return fs ? *fs : nullptr;
}

bool HostileDav::exists(const std::string& path) const {
  // Goes by the reply's own "exists" field, not by whether content came back.
  return server_.call("read", {{"path", wire(path)}}).at("exists").get<bool>();
}

}  // namespace jyr_test
