#pragma once

// The WebDAV backend (protocols webdav and webdavs). Every operation is one HTTP request on the
// shared client: PROPFIND for listings and stat, MKCOL, DELETE, MOVE, ranged GET and streamed PUT.
// Paths are the web server's own paths; the site's root is the server's root.
//
//   auto dav = WebDavFs::connect("files.example.org", 443, true, "ann", password, 10s);
//   auto entries = (*dav)->list("/Reports");

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/fs/http/client.hpp"

namespace jyr_core::fs::webdav {

// One "response" element of a multistatus reply.
struct Record {
  std::optional<std::int64_t> modified;
  std::string href;
  std::uint64_t content_length = 0;
  bool collection = false;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Multistatus {
  std::vector<Record> records;  // those closed before the end or the first XML error
  bool complete = false;        // the reply was read to its end without an XML error
};

// Reads a multistatus reply by local element names, whatever their namespace prefixes.
Multistatus parse_multistatus(std::string_view body);

// The name of the entry an href of a listing of `folder` stands for, in the text form of
// fs::text_from_bytes, when it is a direct child of that folder on the server of `base_url`:
// the href's path is split at its slashes as sent (an encoded "%2F" is part of a name, never a
// separator), then each name is decoded. None for the folder itself (and `why` empty), and none
// with `why` said for an href of another server, one outside the folder or deeper in it, and
// an unsafe name (empty, ".", "..", '/', '\\', NUL, CR or LF).
std::optional<std::string> child_name(std::string_view href, std::string_view base_url, std::string_view folder,
                                      std::string* why);

// The CoreError of a failing status; `path` is the operation's path.
CoreError map_status(int status, std::string_view path);

// The base URL of a site: scheme, "://", the host trimmed of white space and trailing '/', and
// ":port" unless the port is the scheme's default.
std::string base_url_for(std::string_view host, std::uint16_t port, bool https);

class WebDavFs final : public FileSystem {
 public:
  struct Fields {
    std::string base_url;
    std::string user;
    std::string password;
    http::Client client;
  };

  explicit WebDavFs(Fields f) : f_(std::move(f)) {}

  // Builds the base URL and the client, warns in the log when the connection is plain http and
  // logs "WebDAV: connecting to {}". Sends nothing: the first operation is the first contact.
  static Result<std::shared_ptr<WebDavFs>> connect(std::string_view host, std::uint16_t port, bool https,
                                                   std::string user, std::string password,
                                                   std::chrono::milliseconds connect_timeout);

  const Fields& fields() const { return f_; }
  // The URL of a remote path: a leading '/' added when missing, encoded with s3::uri_encode.
  std::string url_for(std::string_view path) const;
  // PROPFIND with the given depth ("0" or "1").
  Result<Multistatus> propfind(std::string_view path, std::string_view depth) const;

  std::string label() const override;
  Result<std::string> home() override;
  Result<std::vector<Entry>> list(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<void> mkdir(std::string_view path) override;
  Result<void> remove_file(std::string_view path) override;
  Result<void> remove_dir(std::string_view path) override;
  Result<void> rename(std::string_view from, std::string_view to) override;
  Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                 const runtime::CancelToken& cancel) override;
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                               const runtime::CancelToken& cancel) override;
  bool writes_in_place() const override { return true; }
  bool is_alive() const override { return true; }
  bool has_shell() const override { return false; }

 private:
  // Sends one request; a 2xx reply comes back with its body unread, anything else as a CoreError
  // (`path` names the object in status errors).
  Result<http::Response> request(std::string method, std::string_view path, std::vector<http::Header> headers,
                                 http::Body body = {}, std::optional<runtime::CancelToken> cancel = {}) const;
  Fields f_;
};

}  // namespace jyr_core::fs::webdav
