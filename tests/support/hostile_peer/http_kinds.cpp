// The S3 and WebDAV kinds: a bucket "b" (ListObjectsV2, HEAD, ranged GET, PUT, DELETE) and a
// WebDAV tree (PROPFIND, GET, PUT, MKCOL, DELETE) over HttpServer, with listed sizes, endless
// bodies, an ignored Range, extra hrefs, self-containing folders and rules that answer chosen
// requests themselves.
//
// Calls of both kinds:
//   {"op":"rule", "method"?, "path"?, "status", "headers"?: [[name, value]], "body"?, "cut_after"?, "times"?}
//       the first rule whose method and path (as sent, before '?') match answers the request,
//       each at most `times` times when given
//   {"op":"requests"} -> {"requests": [{"line": "METHOD path", "headers": {lower-case name: value}}]}
//   {"op":"file", "path", "content"}, {"op":"listed_size", "path", "size" (text)},
//   {"op":"endless", "path"}, {"op":"ignores_range", "path"}
//   {"op":"read", "path"} -> {"exists": bool, "content": text or null}
// S3 paths are keys ("data/ok.txt"); the S3 log line has the path as sent, the WebDAV one decoded.
// WebDAV only: {"op":"dir", "path"}, {"op":"href", "dir", "href", "collection", "size"},
// {"op":"self_containing", "path"}.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/fs/http/http.hpp"
#include "tests/support/hostile_peer/instance.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/scripted_tree.hpp"

namespace jyr_hostile {

using jyr_test::HttpExchange;
using jyr_test::HttpReply;
using jyr_test::tree::child_path;
using jyr_test::tree::name_of;
using jyr_test::tree::parent_of;
using jyr_test::tree::trimmed;

namespace {

// Every object's time, in HEAD replies and (as 1994-11-06T08:49:37.000Z) in listings, as a service
// gives one object one time.
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string url_decode(std::string_view text) { return jyr_core::fs::http::percent_decode(text); }

// Percent-encodes a path for an href. A space becomes %20 and the byte 0xFF becomes %FF, while '/'
// stays as it is so the path keeps its segments. The loop variable is unsigned because
// std::isalnum is undefined for negative values, which bytes above 0x7F would be as plain char. It
// leaves no '&' or '<' in its result, so propfind() puts it into XML without xml_escape().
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

// Quotes are left alone, so the result fits element text, where listing() uses it, but not an
// attribute value.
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

// Splits the part after '?' into decoded names and values: "/b?prefix=data%2F&delimiter=%2F" gives
// prefix "data/" and delimiter "/". A name without '=' gets an empty value, a repeated name keeps
// its last value, and a target without '?' gives an empty map.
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
    // Splitting comes before decoding, so an encoded %26 or %3D inside a value is not taken for a
    // separator.
    out[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// What one scripted file does.
struct File {
  std::string content;
  // Text rather than a number, so a script can announce a size that is negative, too large for any
  // integer type or no number at all.
  std::optional<std::string> listed_size;  // the size text of listings and stat, else the content's
  bool endless = false;                    // GET sends the content, then bytes without end
  bool ignores_range = false;              // GET answers 200 with the whole content, Range or not

  std::string size_text() const { return listed_size ? *listed_size : std::to_string(content.size()); }
};

// The reply to a GET of a file: the whole body, a range of it, or a body without end.
HttpReply file_reply(const File& f, const HttpExchange& ex) {
  HttpReply r;
  r.status = 200;
  r.body = f.content;
  r.headers.emplace_back("Last-Modified", kDate);
  // Only the "bytes=FROM-TO" and "bytes=FROM-" forms are cut out here. With ten bytes of content,
  // "bytes=2-4" gives three bytes and "bytes 2-4/10", and "bytes=8-" gives the last two. Without a
  // Range header, or with ignores_range set, the reply stays 200 with the whole content.
  auto range = ex.header("range");
  if (range && !f.ignores_range && range->rfind("bytes=", 0) == 0) {
    std::string spec = range->substr(6);
    auto dash = spec.find('-');
    std::uint64_t from = std::stoull(spec.substr(0, dash));
    std::uint64_t to = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : f.content.size() - 1;
    // This also catches empty content, where every start is past the end, so the size() - 1 below
    // is reached only with at least one byte.
    if (from >= f.content.size()) {
      r.status = 416;
      r.body = "<Error><Code>InvalidRange</Code><Message>The requested range is not satisfiable</Message></Error>";
      return r;
    }
    // An end past the content is pulled back to the last byte: "bytes=5-99" of ten bytes becomes
    // 5-9, a body of five bytes.
    to = std::min<std::uint64_t>(to, f.content.size() - 1);
    r.status = 206;
    r.body = f.content.substr(from, to - from + 1);
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, f.content.size()));
  }
  // Set for 200 and 206 alike, so an endless file runs on after a requested range too. The 416
  // reply above has already returned and stays finite.
  r.endless = f.endless;
  return r;
}

// A scripted reply for the requests a rule matches.
struct Rule {
  std::string method;
  std::string path;
  // Uses left, counted down by handle(). None means the rule never runs out.
  std::optional<int> times;
  HttpReply reply;
};

// Each field but "op" may be left out. Without "status" the reply is 200, and without "times" the
// rule stays for the life of the instance. A field of the wrong type throws, and since the rule is
// stored only after this returns, a refused call leaves the rule list as it was.
Rule rule_of(const Json& args) {
  Rule r;
  r.method = args.value("method", "");
  r.path = args.contains("path") ? bytes_of(args, "path") : "";
  if (args.contains("times")) r.times = args.at("times").get<int>();
  r.reply.status = args.value("status", 200);
  for (const auto& h : args.value("headers", Json::array()))
    r.reply.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  if (args.contains("body")) r.reply.body = bytes_of(args, "body");
  if (args.contains("cut_after")) r.reply.cut_after = args.at("cut_after").get<std::size_t>();
  return r;
}

// The calls and requests every HTTP kind has; the kind's own tree answers the rest.
class HttpInstance : public Instance {
 public:
  explicit HttpInstance(Log log) : log_(std::move(log)) {}

  // Valid only between start() and stop(), since it goes through server_.
  int port() const override { return server_->port(); }

  Json call(const std::string& op, const Json& args) override {
    std::lock_guard lk(mu_);
    if (op == "rule") {
      rules_.push_back(rule_of(args));
      return Json::object();
    }
    // Hands out a copy and clears nothing, so each later call returns the whole history again.
    if (op == "requests") return Json{{"requests", records_}};
    if (op == "listed_size") {
      file(bytes_of(args, "path")).listed_size = args.at("size").get<std::string>();
    } else if (op == "endless") {
      file(bytes_of(args, "path")).endless = true;
    } else if (op == "ignores_range") {
      file(bytes_of(args, "path")).ignores_range = true;
    } else {
      // Names unknown here go on to the kind, which throws BadCall for those it does not know
      // either.
      return tree_call(op, args);
    }
    return Json::object();
  }

 protected:
  // Starts serving; called once the kind is whole.
  void start() {
    // The handler captures this and calls virtual methods, so requests must not arrive before the
    // derived object is built. That is why the derived constructors call start() themselves, as
    // their last step.
    server_ = std::make_unique<jyr_test::HttpServer>([this](const HttpExchange& ex) { return handle(ex); });
  }
  // Ends serving before the kind's members go.
  void stop() { server_.reset(); }

  // Under the lock: the kind's own calls, its file of a path (made when missing), its answer,
  // and the path its log line shows.
  virtual Json tree_call(const std::string& op, const Json& args) = 0;
  virtual File& file(const std::string& path) = 0;
  virtual HttpReply answer(const HttpExchange& ex) = 0;
  virtual std::string logged_path(const HttpExchange& ex) const = 0;

 private:
  // Logs and records the request first, then tries the rules, then asks the kind's tree. A request
  // that a rule answers therefore still shows up in "requests", but never changes the tree: a PUT
  // answered by a rule stores nothing.
  HttpReply handle(const HttpExchange& ex) {
    std::lock_guard lk(mu_);
    const std::string line = ex.method + " " + logged_path(ex);
    Json headers = Json::object();
    std::string shown;
    for (const auto& [name, value] : ex.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Values go through text_of() because a header may hold bytes that are not UTF-8, and
      // nlohmann's dump() throws on those. If a header name comes twice, the later value stays.
      headers[lower] = text_of(value);
      if (lower == "range" || lower == "depth") shown += fmt::format(" [{}: {}]", name, value);
    }
    log_(fmt::format("{}{} ({} bytes of body)", text_of(line), shown, ex.body.size()));
    records_.push_back(Json{{"line", text_of(line)}, {"headers", std::move(headers)}});
    for (auto& rule : rules_) {
      if (!rule.method.empty() && rule.method != ex.method) continue;
      if (!rule.path.empty() && rule.path != ex.path()) continue;
      // A used-up rule is passed over, not removed, so a later rule for the same path takes its
      // turn. With a first rule of times 2 and a second without times, requests one and two get
      // the first reply and all after them the second.
      if (rule.times && *rule.times <= 0) continue;
      if (rule.times) --*rule.times;
      log_(fmt::format("  answered by a rule: {}", rule.reply.status));
      // Returns a copy, so the stored reply is ready for the next match.
      return rule.reply;
    }
    return answer(ex);
  }

  Log log_;
  // Guards the rules, the records and the derived class's tree.
  std::mutex mu_;
  // In the order added, which is also the order of matching: a broad rule added early hides a
  // narrower one added later.
  std::vector<Rule> rules_;
  // Starts as an array so that "requests" answers [] and not null before the first request.
  Json records_ = Json::array();
  std::unique_ptr<jyr_test::HttpServer> server_;
};

// A flat map of keys with no folders of its own: a key such as "data/ok.txt" is one entry, and
// folders appear only where listing() groups keys at '/'.
class S3 final : public HttpInstance {
 public:
  explicit S3(Log log) : HttpInstance(std::move(log)) { start(); }
  // The server has to end here and not in the base destructor. By then objects_ would be gone and
  // answer() no longer callable, while a request could still be running.
  ~S3() override { stop(); }

 private:
  Json tree_call(const std::string& op, const Json& args) override {
    if (op != "file" && op != "read") throw BadCall("s3 has no call " + op);
    const std::string key = bytes_of(args, "path");
    if (op == "file") {
      // Only the content is replaced. A listed size or an endless flag set earlier on the key
      // stays, so the calls may come in either order.
      objects_[key].content = bytes_of(args, "content");
      return Json::object();
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) return Json{{"exists", false}, {"content", nullptr}};
    return Json{{"exists", true}, {"content", text_of(it->second.content)}};
  }

  // Creates an empty object for an unknown key, which from then on shows up in listings.
  File& file(const std::string& key) override { return objects_[key]; }

  std::string logged_path(const HttpExchange& ex) const override { return ex.path(); }

  HttpReply answer(const HttpExchange& ex) override {
    const std::string path = url_decode(ex.path());
    if (path == "/") {
      return HttpReply::xml(200, "<ListAllMyBucketsResult><Buckets><Bucket><Name>b</Name><CreationDate>"
                                 "2009-10-12T17:50:30.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>");
    }
    if (path.rfind("/b", 0) != 0) return HttpReply::xml(404, "<Error><Code>NoSuchBucket</Code></Error>");
    // "/b" and "/b/" both give an empty key, meaning the bucket itself, and "/b/data/ok.txt" gives
    // "data/ok.txt".
    const std::string key = path.size() > 3 ? path.substr(3) : "";
    if (key.empty()) {
      if (ex.method == "HEAD") return HttpReply::empty(200);
      return listing(ex);
    }
    if (ex.method == "PUT") {
      objects_[key].content = ex.body;
      return HttpReply::empty(200);
    }
    if (ex.method == "DELETE") {
      // Erasing drops the key's scripted size and flags along with its content. The answer is 204
      // whether or not the key was there.
      objects_.erase(key);
      return HttpReply::empty(204);
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      // A reply to HEAD carries no body, so the error document goes only to other methods.
      if (ex.method == "HEAD") return HttpReply::empty(404);
      return HttpReply::xml(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");
    }
    if (ex.method == "HEAD") {
      HttpReply r = HttpReply::empty(200);
      // The scripted size is announced here as well, so HEAD and the listing agree with each other
      // even when the real content has another length.
      r.headers.emplace_back("Content-Length", it->second.size_text());
      r.headers.emplace_back("Last-Modified", kDate);
      return r;
    }
    return file_reply(it->second, ex);
  }

  // Builds one complete page and reads no paging parameters, hence the fixed IsTruncated false.
  // With prefix "data/" and a delimiter, the key "data/ok.txt" becomes a Contents entry, while
  // "data/sub/a" and "data/sub/b" fold into the single common prefix "data/sub/". Without a prefix
  // every key matches.
  HttpReply listing(const HttpExchange& ex) const {
    auto q = query_of(ex.target);
    const std::string prefix = q["prefix"];
    // Only the presence of the parameter counts; grouping is done at '/'.
    const bool delimited = q.count("delimiter") > 0;
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><Prefix>" +
                       xml_escape(prefix) + "</Prefix>";
    std::set<std::string> prefixes;
    for (const auto& [k, o] : objects_) {
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      // The search starts behind the prefix, so slashes inside the prefix do not group the key.
      auto slash = k.find('/', prefix.size());
      if (delimited && slash != std::string::npos) {
        prefixes.insert(k.substr(0, slash + 1));
        continue;
      }
      body += "<Contents><Key>" + xml_escape(k) + "</Key><LastModified>1994-11-06T08:49:37.000Z</LastModified><Size>" +
              o.size_text() + "</Size></Contents>";
    }
    for (const auto& p : prefixes) body += "<CommonPrefixes><Prefix>" + xml_escape(p) + "</Prefix></CommonPrefixes>";
    body += "<IsTruncated>false</IsTruncated></ListBucketResult>";
    return HttpReply::xml(200, body);
  }

  std::map<std::string, File> objects_;
};

class WebDav final : public HttpInstance {
 public:
  explicit WebDav(Log log) : HttpInstance(std::move(log)) {
    // The root must exist before serving starts, because PUT and MKCOL of a top-level path look it
    // up as the parent.
    nodes_["/"].dir = true;
    start();
  }
  ~WebDav() override { stop(); }

 private:
  struct Node {
    bool dir = false;
    File file;
    std::vector<std::string> children;
    // Extra entries for this folder's PROPFIND as href, collection flag and size. They exist only
    // in the listing: no node stands behind them.
    std::vector<std::tuple<std::string, bool, std::uint64_t>> hrefs;
  };

  Json tree_call(const std::string& op, const Json& args) override {
    if (op == "dir" || op == "file") {
      Node n;
      n.dir = op == "dir";
      if (!n.dir) n.file.content = bytes_of(args, "content");
      jyr_test::tree::put(nodes_, bytes_of(args, "path"), std::move(n));
    } else if (op == "href") {
      nodes_[trimmed(bytes_of(args, "dir"))].hrefs.emplace_back(bytes_of(args, "href"), args.at("collection").get<bool>(),
                                                                 args.value("size", std::uint64_t{0}));
    } else if (op == "self_containing") {
      loops_.push_back(trimmed(bytes_of(args, "path")));
    } else if (op == "read") {
      // Looks the path up directly and not through resolve(), so a path that leads through a
      // self-containing folder is not followed here. A folder answers exists true with null
      // content.
      auto it = nodes_.find(trimmed(bytes_of(args, "path")));
      if (it == nodes_.end()) return Json{{"exists", false}, {"content", nullptr}};
      return Json{{"exists", true}, {"content", it->second.dir ? Json(nullptr) : Json(text_of(it->second.file.content))}};
    } else {
      throw BadCall("webdav has no call " + op);
    }
    return Json::object();
  }

  File& file(const std::string& path) override { return nodes_[trimmed(path)].file; }

  std::string logged_path(const HttpExchange& ex) const override { return url_decode(ex.path()); }

  // Finds the node of a path with the self-containing folders in loops_ taken into account. The
  // callers use `real` as the key into nodes_, since the path asked for need not be the one the
  // node is stored under.
  Node* resolve(const std::string& path, std::string* real = nullptr) {
    return jyr_test::tree::find(nodes_, loops_, path, real);
  }

  HttpReply answer(const HttpExchange& ex) override {
    const std::string path = trimmed(url_decode(ex.path()));
    if (ex.method == "PROPFIND") return propfind(ex, path);
    if (ex.method == "GET") {
      Node* n = resolve(path);
      if (!n || n->dir) return HttpReply::empty(404);
      return file_reply(n->file, ex);
    }
    if (ex.method == "PUT") {
      if (!resolve(parent_of(path))) return HttpReply::empty(409);
      // The name is added to the parent only for a new path; otherwise each overwrite would list
      // the file once more.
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
      // The parent's entry and the node must go together, because propfind() looks up each child
      // name with operator[], which would bring a deleted node back as an empty file.
      std::erase(nodes_[parent_of(real)].children, name_of(real));
      // The added '/' limits the match to what lies below: deleting "/a" takes "/a/b" along but
      // leaves "/ab".
      std::erase_if(nodes_, [&](const auto& kv) { return kv.first == real || kv.first.rfind(real + "/", 0) == 0; });
      return HttpReply::empty(204);
    }
    return HttpReply::empty(405);
  }

  // Describes the node itself and, for a folder, one level of children followed by the scripted
  // hrefs. Hrefs are built from the path asked for while nodes are looked up under `real`, so a
  // client inside a self-containing folder sees paths that match its own request.
  HttpReply propfind(const HttpExchange& ex, const std::string& path) {
    std::string real;
    Node* n = resolve(path, &real);
    if (!n) return HttpReply::empty(404);
    // Inserts the href unescaped: the tree's own paths arrive percent-encoded, and scripted ones
    // are sent exactly as the call gave them.
    auto response = [](const std::string& href, bool collection, const std::string& size) {
      std::string r = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>";
      r += collection ? "<d:resourcetype><d:collection/></d:resourcetype>"
                      : "<d:resourcetype/><d:getcontentlength>" + size + "</d:getcontentlength>";
      r += std::string("<d:getlastmodified>") + kDate + "</d:getlastmodified></d:prop>";
      r += "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
      return r;
    };
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">";
    body += response(url_encode_path(path) + (n->dir && path != "/" ? "/" : ""), n->dir, n->file.size_text());
    // Any depth but "0" lists a single level, "infinity" and a missing header included.
    if (n->dir && ex.header("depth").value_or("1") != "0") {
      for (const auto& name : n->children) {
        // operator[] may insert here, but std::map keeps references and pointers valid on
        // insertion, so `n` still holds.
        const Node& c = nodes_[child_path(real, name)];
        body += response(url_encode_path(child_path(path, name)) + (c.dir ? "/" : ""), c.dir, c.file.size_text());
      }
      for (const auto& [href, collection, size] : n->hrefs) body += response(href, collection, std::to_string(size));
    }
    body += "</d:multistatus>";
    return HttpReply::text(207, body, "application/xml; charset=utf-8");
  }

  std::map<std::string, Node> nodes_;
  // Paths of the folders that contain themselves, read only through resolve().
  std::vector<std::string> loops_;
};

}  // namespace

std::unique_ptr<Instance> make_s3(Log log) { return std::make_unique<S3>(std::move(log)); }
std::unique_ptr<Instance> make_webdav(Log log) { return std::make_unique<WebDav>(std::move(log)); }

}  // namespace jyr_hostile
