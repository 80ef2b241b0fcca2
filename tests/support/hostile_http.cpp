#include "tests/support/hostile_http.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/fs/http/http.hpp"
#include "core/fs/s3/s3.hpp"
#include "core/fs/webdav/webdav.hpp"
#include "tests/support/scripted_tree.hpp"

namespace jyr_test {

using tree::child_path;
using tree::name_of;
using tree::parent_of;
using tree::trimmed;

namespace {

using namespace std::chrono_literals;

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string url_encode_path(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The reply to a GET of a file: the whole body, a range of it, or a body without end.
HttpReply file_reply(const HostileFile& f, const HttpExchange& ex) {
  HttpReply r;
  r.status = 200;
  r.body = f.content;
  r.headers.emplace_back("Last-Modified", kDate);
  auto range = ex.header("range");
  if (range && !f.ignores_range && range->rfind("bytes=", 0) == 0) {
    std::string spec = range->substr(6);
    auto dash = spec.find('-');
    std::uint64_t from = std::stoull(spec.substr(0, dash));
    std::uint64_t to = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : f.content.size() - 1;
    if (from >= f.content.size()) {
      r.status = 416;
      r.body = "<Error><Code>InvalidRange</Code><Message>The requested range is not satisfiable</Message></Error>";
      return r;
    }
    to = std::min<std::uint64_t>(to, f.content.size() - 1);
    r.status = 206;
    r.body = f.content.substr(from, to - from + 1);
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, f.content.size()));
  }
  r.endless = f.endless;
  return r;
}

}  // namespace

std::string url_decode(std::string_view text) { return jyr_core::fs::http::percent_decode(text); }

// ---- S3 ----

HostileS3::HostileS3() {
  server_ = std::make_unique<HttpServer>([this](const HttpExchange& ex) { return answer(ex); });
}

HostileS3::~HostileS3() { server_.reset(); }

void HostileS3::add_file(const std::string& key, std::string content) {
  std::lock_guard lk(mu_);
  objects_[key].content = std::move(content);
}

void HostileS3::set_listed_size(const std::string& key, std::string size) {
  std::lock_guard lk(mu_);
  objects_[key].listed_size = std::move(size);
}

void HostileS3::set_endless(const std::string& key) {
  std::lock_guard lk(mu_);
  objects_[key].endless = true;
}

void HostileS3::set_ignores_range(const std::string& key) {
  std::lock_guard lk(mu_);
  objects_[key].ignores_range = true;
}

void HostileS3::set_override(std::function<std::optional<HttpReply>(const HttpExchange&)> f) {
  std::lock_guard lk(mu_);
  override_ = std::move(f);
}

std::shared_ptr<jyr_core::fs::FileSystem> HostileS3::fs() {
  namespace s3 = jyr_core::fs::s3;
  auto f = s3::S3Fs::address_fields("127.0.0.1", static_cast<std::uint16_t>(server_->port()), "us-east-1");
  f.scheme = "http";
  f.access_key = "AK";
  f.secret_key = "SK";
  f.client = jyr_core::fs::http::build_client(5s).value();
  return std::make_shared<s3::S3Fs>(std::move(f));
}

std::vector<std::string> HostileS3::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::optional<std::string> HostileS3::object(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.content;
}

HttpReply HostileS3::answer(const HttpExchange& ex) {
  std::function<std::optional<HttpReply>(const HttpExchange&)> script;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(ex.method + " " + ex.path());
    script = override_;
  }
  if (script)
    if (auto r = script(ex)) return *r;
  std::lock_guard lk(mu_);
  const std::string path = url_decode(ex.path());
  if (path == "/") {
    return HttpReply::xml(200, "<ListAllMyBucketsResult><Buckets><Bucket><Name>b</Name><CreationDate>"
                               "2009-10-12T17:50:30.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>");
  }
  if (path.rfind("/b", 0) != 0) return HttpReply::xml(404, "<Error><Code>NoSuchBucket</Code></Error>");
  const std::string key = path.size() > 3 ? path.substr(3) : "";
  if (key.empty()) {
    if (ex.method == "HEAD") return HttpReply::empty(200);
    auto q = query_of(ex.target);
    const std::string prefix = q["prefix"];
    const bool delimited = q.count("delimiter") > 0;
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><Prefix>" +
                       xml_escape(prefix) + "</Prefix>";
    std::set<std::string> prefixes;
    for (const auto& [k, o] : objects_) {
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      auto slash = k.find('/', prefix.size());
      if (delimited && slash != std::string::npos) {
        prefixes.insert(k.substr(0, slash + 1));
        continue;
      }
      body += "<Contents><Key>" + xml_escape(k) + "</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>" +
              (o.listed_size ? *o.listed_size : std::to_string(o.content.size())) + "</Size></Contents>";
    }
    for (const auto& p : prefixes) body += "<CommonPrefixes><Prefix>" + xml_escape(p) + "</Prefix></CommonPrefixes>";
    body += "<IsTruncated>false</IsTruncated></ListBucketResult>";
    return HttpReply::xml(200, body);
  }
  if (ex.method == "PUT") {
    objects_[key].content = ex.body;
    return HttpReply::empty(200);
  }
  if (ex.method == "DELETE") {
    objects_.erase(key);
    return HttpReply::empty(204);
  }
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    if (ex.method == "HEAD") return HttpReply::empty(404);
    return HttpReply::xml(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");
  }
  if (ex.method == "HEAD") {
    HttpReply r = HttpReply::empty(200);
    r.headers.emplace_back("Content-Length",
                           it->second.listed_size ? *it->second.listed_size : std::to_string(it->second.content.size()));
    r.headers.emplace_back("Last-Modified", kDate);
    return r;
  }
  return file_reply(it->second, ex);
}

// ---- WebDAV ----

HostileDav::HostileDav() {
  Node root;
  root.dir = true;
  nodes_["/"] = root;
  server_ = std::make_unique<HttpServer>([this](const HttpExchange& ex) { return answer(ex); });
}

HostileDav::~HostileDav() { server_.reset(); }

void HostileDav::add_node(const std::string& path, Node node) {
  std::lock_guard lk(mu_);
  tree::put(nodes_, path, std::move(node));
}

void HostileDav::add_dir(const std::string& path) {
  Node n;
  n.dir = true;
  add_node(path, std::move(n));
}

void HostileDav::add_file(const std::string& path, std::string content) {
  Node n;
  n.file.content = std::move(content);
  add_node(path, std::move(n));
}

void HostileDav::add_href(const std::string& dir, std::string href, bool collection, std::uint64_t size) {
  std::lock_guard lk(mu_);
  nodes_[trimmed(dir)].hrefs.emplace_back(std::move(href), collection, size);
}

void HostileDav::set_self_containing(const std::string& dir) {
  std::lock_guard lk(mu_);
  self_containing_.push_back(trimmed(dir));
}

void HostileDav::set_endless(const std::string& path) {
  std::lock_guard lk(mu_);
  nodes_[trimmed(path)].file.endless = true;
}

void HostileDav::set_ignores_range(const std::string& path) {
  std::lock_guard lk(mu_);
  nodes_[trimmed(path)].file.ignores_range = true;
}

void HostileDav::set_listed_size(const std::string& path, std::string size) {
  std::lock_guard lk(mu_);
  nodes_[trimmed(path)].file.listed_size = std::move(size);
}

void HostileDav::set_override(std::function<std::optional<HttpReply>(const HttpExchange&)> f) {
  std::lock_guard lk(mu_);
  override_ = std::move(f);
}

std::shared_ptr<jyr_core::fs::FileSystem> HostileDav::fs() {
  auto fs = jyr_core::fs::webdav::WebDavFs::connect("127.0.0.1", static_cast<std::uint16_t>(server_->port()), false,
                                                     "ann", "pw", 5s);
  return fs ? *fs : nullptr;
}

std::vector<std::string> HostileDav::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t HostileDav::count(const std::string& method) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.rfind(method + " ", 0) == 0) ++n;
  return n;
}

bool HostileDav::exists(const std::string& path) const {
  std::lock_guard lk(mu_);
  return nodes_.count(trimmed(path)) > 0;
}

HostileDav::Node* HostileDav::resolve(const std::string& raw, std::string* real) {
  return tree::find(nodes_, self_containing_, raw, real);
}

HttpReply HostileDav::answer(const HttpExchange& ex) {
  std::function<std::optional<HttpReply>(const HttpExchange&)> script;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(ex.method + " " + url_decode(ex.path()));
    script = override_;
  }
  if (script)
    if (auto r = script(ex)) return *r;
  std::lock_guard lk(mu_);
  const std::string path = trimmed(url_decode(ex.path()));
  if (ex.method == "PROPFIND") {
    std::string real;
    Node* n = resolve(path, &real);
    if (!n) return HttpReply::empty(404);
    auto response = [](const std::string& href, bool collection, const std::string& size) {
      std::string r = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>";
      r += collection ? "<d:resourcetype><d:collection/></d:resourcetype>"
                      : "<d:resourcetype/><d:getcontentlength>" + size + "</d:getcontentlength>";
      r += std::string("<d:getlastmodified>") + kDate + "</d:getlastmodified></d:prop>";
      r += "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
      return r;
    };
    auto size_of = [](const Node& node) {
      return node.file.listed_size ? *node.file.listed_size : std::to_string(node.file.content.size());
    };
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">";
    body += response(url_encode_path(path) + (n->dir && path != "/" ? "/" : ""), n->dir, size_of(*n));
    if (n->dir && ex.header("depth").value_or("1") != "0") {
      for (const auto& name : n->children) {
        const Node& c = nodes_[child_path(real, name)];
        body += response(url_encode_path(child_path(path, name)) + (c.dir ? "/" : ""), c.dir, size_of(c));
      }
      for (const auto& [href, collection, size] : n->hrefs) body += response(href, collection, std::to_string(size));
    }
    body += "</d:multistatus>";
    return HttpReply::text(207, body, "application/xml; charset=utf-8");
  }
  if (ex.method == "GET") {
    Node* n = resolve(path);
    if (!n || n->dir) return HttpReply::empty(404);
    return file_reply(n->file, ex);
  }
  if (ex.method == "PUT") {
    if (!resolve(parent_of(path))) return HttpReply::empty(409);
    if (!nodes_.count(path)) nodes_[parent_of(path)].children.push_back(name_of(path));
    nodes_[path].file.content = ex.body;
    return HttpReply::empty(201);
  }
  if (ex.method == "MKCOL") {
    if (resolve(path)) return HttpReply::empty(405);
    if (!resolve(parent_of(path))) return HttpReply::empty(409);
    nodes_[parent_of(path)].children.push_back(name_of(path));
    nodes_[path].dir = true;
    return HttpReply::empty(201);
  }
  if (ex.method == "DELETE") {
    std::string real;
    if (!resolve(path, &real)) return HttpReply::empty(404);
    std::erase(nodes_[parent_of(real)].children, name_of(real));
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == real || it->first.rfind(real + "/", 0) == 0) {
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    return HttpReply::empty(204);
  }
  return HttpReply::empty(405);
}

}  // namespace jyr_test
