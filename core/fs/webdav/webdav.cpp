/*
 * Carries out remote file operations as HTTP requests that pass through request(), which adds the
 * login, sends, and turns a non-2xx answer into a CoreError. Listing, stat and home go through
 * propfind(), whose XML reply MultistatusReader turns into records; entry_of() then makes entries
 * of them. Hrefs from the server are not used as paths directly: child_name() first checks that
 * each names a direct child of the listed folder. Paths travel in a text form and are converted
 * back to their own bytes in url_for().
 */
#include "core/fs/webdav/webdav.hpp"

#include "core/ascii.hpp"
#include "core/fs/byte_names.hpp"
#include "core/fs/copy.hpp"
#include "core/fs/http/http.hpp"
#include "core/fs/s3/s3.hpp"
#include "core/fs/xml/reader.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::webdav {

namespace {

constexpr const char* kTarget = "jyr_core::fs::webdav";

// Asks for just the three properties that MultistatusReader understands; a further property needs
// a branch in its end() too.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getcontentlength/><d:getlastmodified/></d:prop>"
    "</d:propfind>";

// Turns "/" into an empty string, so a caller that must keep the root has to check for it.
std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Builds one Record per "response" element out of the reader's start, text and end calls. A record
// reaches `out` only when its element closes, so a reply cut short leaves no half-filled record
// behind.
class MultistatusReader final : public xml::Handler {
 public:
  void start(std::string_view name, bool self_closing) override {
    std::string n = ascii::to_lower(name);
    if (self_closing) {
      // A self-closing element has no text, so its matching end call is swallowed by this count.
      // Handling it as a normal end would treat whatever is in buf_ as the element's value.
      ++skip_ends_;
      // An empty collection element is the usual mark of a folder, so it has to be caught here,
      // before the early return.
      if (n == "collection" && open_) record_.collection = true;
      return;
    }
    current_ = n;
    if (n == "response") {
      record_ = Record{};
      open_ = true;
    } else if (n == "collection" && open_) {
      record_.collection = true;
    }
    // Drops the white space and text gathered before this element, so that buf_ holds only what
    // follows its start tag.
    buf_.clear();
  }
  void end(std::string_view name) override {
    if (skip_ends_ > 0) {
      --skip_ends_;
      return;
    }
    // Values outside a "response" element belong to no record and are ignored.
    if (!open_) return;
    std::string n = ascii::to_lower(name);
    // current_ is the element opened last, so an href that had another element opened inside it is
    // not taken.
    if (n == "href" && current_ == "href") {
      record_.href = std::string(ascii::trim(buf_));
    } else if (n == "getlastmodified") {
      record_.modified = http::parse_http_date(buf_);
    } else if (n == "getcontentlength") {
      // A missing or unreadable length becomes 0 instead of failing the whole listing.
      record_.content_length = ascii::parse_unsigned(ascii::trim(buf_)).value_or(0);
    } else if (n == "response") {
      out.push_back(std::move(record_));
      record_ = Record{};
      open_ = false;
    }
    buf_.clear();
  }
  void text(std::string_view data) override { buf_ += data; }
  std::vector<Record> out;

 private:
  Record record_;
  bool open_ = false;
  int skip_ends_ = 0;
  std::string current_;
  std::string buf_;
};

// Fills an entry from the server's record alone. list() and stat() then replace path, name and the
// hidden flag with values based on the path they were asked for, so what lasts from here is kind,
// size and time.
Entry entry_of(const Record& r) {
  Entry e;
  e.path = http::href_path(r.href);
  // The size check keeps the root as "/", which strip_slashes would empty.
  if (e.path.size() > 1) e.path = strip_slashes(e.path);
  e.name = std::string(paths::file_name(e.path));
  e.hidden = !e.name.empty() && e.name.front() == '.';
  e.kind = r.collection ? EntryKind::Dir : EntryKind::File;
  e.size = r.collection ? 0 : r.content_length;
  e.modified = r.modified;
  return e;
}

// A folder listing the XML reader cannot read to its end is refused rather than shown short.
CoreError unreadable() { return CoreError::protocol("the server sent a folder listing that cannot be read"); }

// Counts what the upload takes from the caller's source and watches the token before each read.
class UploadSource final : public ByteReader {
 public:
  // Holds references only, so the source and the token must outlive this object.
  UploadSource(ByteReader& source, const runtime::CancelToken& cancel) : source_(source), cancel_(cancel) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (cancel_.is_cancelled()) {
      // The failure is stored as well as returned, because upload() reports it in preference to
      // the error the request ends with.
      failure = CoreError::cancelled();
      return fail(*failure);
    }
    auto n = source_.read(buf);
    if (!n) {
      failure = n.error();
      return n;
    }
    taken += *n;
    return n;
  }
  std::uint64_t taken = 0;
  std::optional<CoreError> failure;

 private:
  ByteReader& source_;
  const runtime::CancelToken& cancel_;
};

// The scheme and authority of a URL, lower-cased, without the scheme's default port.
std::string origin_of(std::string_view scheme, std::string_view authority) {
  std::string s = ascii::to_lower(scheme), a = ascii::to_lower(authority);
  if ((s == "http" && a.ends_with(":80")) || (s == "https" && a.ends_with(":443"))) a.erase(a.rfind(':'));
  return s + "://" + a;
}

}  // namespace

// Works on decoded bytes: for folder "/Docs", the href "/Docs/a%20b" gives the names "Docs" and "a
// b", one more than the folder has, and the answer is "a b".
std::optional<std::string> child_name(std::string_view href, std::string_view base_url, std::string_view folder,
                                      std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::string_view path = href;
  // An href may be a full URL or only a path; just the full form has an origin to compare.
  if (auto scheme = href.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = href.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    auto base_scheme = base_url.find("://");
    if (base_scheme == std::string_view::npos ||
        origin_of(href.substr(0, scheme), authority) !=
            origin_of(base_url.substr(0, base_scheme), base_url.substr(base_scheme + 3)))
      return refuse("it names another server");
    // A URL that ends right after its authority stands for the root.
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Split at the slashes as sent: "%2F" inside a name is no separator.
  std::vector<std::string> names, own;
  for (auto raw : paths::components(path)) names.push_back(http::percent_decode(raw));
  // The folder is turned into bytes to match the decoded href; comparing its text form could miss
  // names whose bytes differ from that text.
  for (auto name : paths::components(folder)) own.push_back(bytes_from_text(name));
  // Returns without touching `why`, which is how list() tells the expected entry for the folder
  // itself from a refused one.
  if (names == own) return std::nullopt;  // the folder itself
  if (names.size() != own.size() + 1 || !std::equal(own.begin(), own.end(), names.begin()))
    return refuse("it is not in this folder");
  std::string name = text_from_bytes(names.back());
  // Checked after decoding, so that a separator hidden as "%2F" is refused here and cannot reach a
  // path.
  if (!is_safe_name(name)) return refuse("unsafe entry name");
  return name;
}


// Hands over the records even when reading failed; callers that need the full answer must check
// `complete`, as list() and stat() do.
Multistatus parse_multistatus(std::string_view body) {
  MultistatusReader h;
  Multistatus m;
  m.complete = xml::read(body, h);
  m.records = std::move(h.out);
  return m;
}

// The kind chosen here steers callers: stat() reads not-found as "no such item", and home() passes
// on auth and connection errors. 507 has its own case, so it does not fall under the general rule
// for 500 and above.
CoreError map_status(int status, std::string_view path) {
  switch (status) {
    case 401: return CoreError::auth("the server rejected the user name or password");
    case 403: return CoreError::permission(std::string(path));
    case 404:
    case 410: return CoreError::not_found(std::string(path));
    case 405: return CoreError::storage(fmt::format("{}: not allowed here (does it already exist?)", path));
    case 409: return CoreError::not_found(fmt::format("{}: the folder it goes in does not exist", path));
    case 412: return CoreError::storage(fmt::format("{}: already exists", path));
    case 507: return CoreError::storage("the server is out of space");
    default: break;
  }
  if (status >= 500) return CoreError::connection(fmt::format("server error {}", status));
  return CoreError::storage(fmt::format("{}: HTTP {}", path, status));
}

std::string base_url_for(std::string_view host, std::uint16_t port, bool https) {
  std::string scheme = https ? "https" : "http";
  std::uint16_t default_port = https ? 443 : 80;
  std::string h(text::trim_unicode(host));
  while (!h.empty() && h.back() == '/') h.pop_back();
  return port == default_port ? fmt::format("{}://{}", scheme, h) : fmt::format("{}://{}:{}", scheme, h, port);
}

Result<std::shared_ptr<WebDavFs>> WebDavFs::connect(std::string_view host, std::uint16_t port, bool https,
                                                    std::string user, std::string password,
                                                    std::chrono::milliseconds connect_timeout) {
  // An error from here concerns building the client; a wrong password or an unreachable server
  // shows only at the first operation.
  Fields f;
  f.base_url = base_url_for(host, port, https);
  if (!https) JYR_WARN(kTarget, "WebDAV: connection is not encrypted; credentials and data are sent in cleartext");
  auto client = http::build_client(connect_timeout);
  if (!client) return fail(client.error());
  f.client = std::move(*client);
  f.user = std::move(user);
  f.password = std::move(password);
  JYR_INFO(kTarget, "WebDAV: connecting to {}", f.base_url);
  return std::make_shared<WebDavFs>(std::move(f));
}

std::string WebDavFs::url_for(std::string_view path) const {
  // The path's own bytes (fs::bytes_from_text), each encoded.
  std::string p = bytes_from_text(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return f_.base_url + s3::uri_encode(p, true);
}

std::string WebDavFs::label() const {
  std::string l = f_.base_url;
  if (auto at = l.find("http"); at != std::string::npos) l.replace(at, 4, "dav");
  return l;
}

Result<http::Response> WebDavFs::request(std::string method, std::string_view path, std::vector<http::Header> headers,
                                         http::Body body, std::optional<runtime::CancelToken> cancel) const {
  http::Request req;
  req.method = std::move(method);
  req.url = url_for(path);
  // With an empty user name no login is sent, even if a password is set.
  if (!f_.user.empty()) req.headers.push_back({"authorization", http::basic_auth(f_.user, f_.password), true});
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  req.cancel = std::move(cancel);
  auto resp = f_.client.send(std::move(req));
  if (!resp) return fail(http::classify_error(resp.error()));
  int status = resp->status();
  if (status >= 200 && status <= 299) return std::move(*resp);
  (void)resp->read_bytes(64 * 1024);
  // Asked before map_status, which has no case for redirects and would report just a bare HTTP
  // number.
  if (auto redirect = http::unfollowed_redirect(*resp, path)) return fail(*redirect);
  return fail(map_status(status, path));
}

// Reads the whole reply into memory before parsing. Success means the request worked, not that the
// XML was complete.
Result<Multistatus> WebDavFs::propfind(std::string_view path, std::string_view depth) const {
  auto resp = request("PROPFIND", path,
                      {{"depth", std::string(depth)}, {"content-type", "application/xml; charset=utf-8"}},
                      http::Body::text(kPropfindBody));
  if (!resp) return fail(resp.error());
  auto text = resp->read_text();
  if (!text) return fail(http::classify_error(text.error()));
  return parse_multistatus(*text);
}

Result<std::string> WebDavFs::home() {
  auto m = propfind("/", "0");
  if (!m) {
    const auto& e = m.error();
    // Only errors that show the server cannot be used fail here. Others, such as a 403 or 404 on
    // the root, still answer "/", since folders below it may be usable.
    if (e.is(CoreError::Kind::Auth) || e.is(CoreError::Kind::Tls) || e.is(CoreError::Kind::Connection))
      return fail(e);
  }
  return std::string("/");
}

Result<std::vector<Entry>> WebDavFs::list(std::string_view path) {
  // Depth "1" returns the folder itself along with its children; child_name() drops the former
  // silently.
  auto m = propfind(path, "1");
  if (!m) return fail(m.error());
  if (!m->complete) return fail(unreadable());
  std::vector<Entry> out;
  for (const auto& r : m->records) {
    std::string why;
    auto name = child_name(r.href, f_.base_url, path, &why);
    if (!name) {
      if (!why.empty())
        JYR_WARN(kTarget, "WebDAV: skipping {} in the listing of {}: {}", text::escape_controls(r.href), path, why);
      continue;
    }
    Entry e = entry_of(r);
    // The path is built from the caller's folder and the checked name, not from the href.
    // "/Reports" and "a.txt" give "/Reports/a.txt", while a folder ending in "/" gets no second
    // slash.
    e.path = path.empty() || path.back() != '/' ? fmt::format("{}/{}", path, *name) : fmt::format("{}{}", path, *name);
    e.hidden = name->front() == '.';
    // Moves the name away, so the path and hidden flag above have to be set first.
    e.name = std::move(*name);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::optional<Entry>> WebDavFs::stat(std::string_view path) {
  auto m = propfind(path, "0");
  if (!m) {
    // A missing item is a normal answer here, an empty optional, and not an error. A complete
    // reply without records is treated the same way below.
    if (m.error().is(CoreError::Kind::NotFound)) return std::optional<Entry>();
    return fail(m.error());
  }
  if (!m->complete) return fail(unreadable());
  if (m->records.empty()) return std::optional<Entry>();
  Entry e = entry_of(m->records.front());
  // The caller's spelling of the path is kept, whatever href the server sent.
  e.path = std::string(path);
  e.name = std::string(paths::file_name(path));
  e.hidden = !e.name.empty() && e.name.front() == '.';
  return std::optional<Entry>(std::move(e));
}

// Creates one level only: a missing parent is answered with 409, which map_status reports as not
// found, and an existing item with 405.
Result<void> WebDavFs::mkdir(std::string_view path) {
  auto r = request("MKCOL", path, {});
  if (!r) return fail(r.error());
  (void)r->read_bytes();
  return {};
}

Result<void> WebDavFs::remove_file(std::string_view path) {
  auto r = request("DELETE", path, {});
  if (!r) return fail(r.error());
  (void)r->read_bytes();
  return {};
}

Result<void> WebDavFs::remove_dir(std::string_view path) {
  // Leaves exactly one slash at the end, so "/a" and "/a//" both become "/a/", the form that names
  // a collection. DELETE on a collection removes everything in it as well.
  std::string folder = strip_slashes(path) + "/";
  auto r = request("DELETE", folder, {});
  if (!r) return fail(r.error());
  (void)r->read_bytes();
  return {};
}

Result<void> WebDavFs::rename(std::string_view from, std::string_view to) {
  // The destination is sent as a full, encoded URL. Overwrite "F" makes the server answer 412 when
  // the target exists, so a rename does not replace it.
  auto r = request("MOVE", from, {{"destination", url_for(to)}, {"overwrite", "F"}});
  if (!r) return fail(r.error());
  (void)r->read_bytes();
  return {};
}

Result<std::uint64_t> WebDavFs::download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                         const runtime::CancelToken& cancel) {
  std::vector<http::Header> headers;
  // Offset 100 asks for "bytes=100-", everything from byte 100 on. The offset also goes to
  // copy_resumed_body, which handles the reply.
  if (offset > 0) headers.push_back({"range", fmt::format("bytes={}-", offset)});
  auto r = request("GET", path, std::move(headers));
  if (!r) return fail(r.error());
  return http::copy_resumed_body(std::move(*r), offset, sink, cancel);
}

Result<Bytes> WebDavFs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  // Must come before the range is built: with length 0 the last byte would lie before the first.
  if (length == 0) return Bytes{};
  if (auto ok = check_read_length(length); !ok) return fail(ok.error());
  // Both ends of an HTTP range are inclusive, hence the minus one: offset 100 and length 50 ask
  // for "bytes=100-149".
  auto r = request("GET", path, {{"range", fmt::format("bytes={}-{}", offset, offset + length - 1)}});
  if (!r) return fail(r.error());
  return http::read_range_body(*r, offset, length);
}

Result<std::uint64_t> WebDavFs::upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                       const runtime::CancelToken& cancel) {
  // PUT here writes the whole file, so a non-zero offset is refused before anything is read or
  // sent.
  if (offset > 0) return fail(CoreError::protocol("WebDAV cannot continue a partial upload"));
  UploadSource counted(source, cancel);
  auto r = request("PUT", path, {}, http::Body::stream(counted, source.size_hint()), cancel);
  // The source's own failure (or the cancel) comes first, then the request's.
  if (counted.failure) return fail(*counted.failure);
  if (!r) return fail(r.error());
  (void)r->read_bytes();
  // The number of bytes read from the source, reported only after the server accepted the request.
  return counted.taken;
}

}  // namespace jyr_core::fs::webdav
