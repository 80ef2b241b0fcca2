#pragma once

// The S3 backend: an object store shown as a folder tree. "/" holds the account's buckets, each
// bucket is a folder, and keys are split at "/" into folders and files (a folder's marker is the
// zero-length object "dir/"). Every request is signed with AWS Signature Version 4 and goes
// through S3Fs::send, which turns error replies into CoreErrors with s3::map_error.
//
// A stat costs a HEAD (and for a name that is no object, a listing of "name/"). When stats of
// several names in one folder come one after the other (a folder job), the folder is listed once
// and its listing answers them for timings().listing_fresh. The listings are kept for every
// S3Fs of one service and key in the process (a site's connections), up to date with their own
// writes (see listing_cache.hpp); a file stored is still asked for with a HEAD once, for what the
// service kept. A folder of more than kListedForStats keys is never listed for stats.
//
//   auto s3 = S3Fs::connect("play.example.net", 9000, "eu-west-1", key_id, secret, 10s);
//   if (!s3) return fail(s3.error());
//   auto entries = (*s3)->list("/bucket/photos");

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/fs/http/client.hpp"
#include "core/fs/listing_cache.hpp"

namespace jyr_core::fs::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the operations describe it; S3Fs::send addresses and signs it.
struct RequestDesc {
  std::string method;  // "GET", "HEAD", "PUT", "POST", "DELETE"
  std::string bucket;  // empty: the service root
  std::string key;     // no leading "/"; may hold "/"
  Pairs query;         // raw names and values, any order
  Pairs headers;       // lower-case names, raw values
  http::Body body;
};

// The size of the single PUT limit and of every multipart part but the last: 16 MiB.
inline constexpr std::size_t kChunk = 16u << 20;
// The most keys a folder may hold for its listing to answer stats: ten pages of a listing.
inline constexpr std::size_t kListedForStats = 10000;
// The most parts the service takes in one multipart upload.
inline constexpr std::uint64_t kMaxParts = 10000;
// The AWS S3 service domain with its leading dot; a host ending in it is addressed virtual-host style.
inline constexpr std::string_view kAwsDomainSuffix = ".amazonaws.com";

// Percent-encodes the UTF-8 bytes of the text: letters, digits, '-', '.', '_', '~' (and '/' with
// keep_slash) stay; every other byte becomes "%XX" with upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);

// The texts of every element with that local name, in document order; reading stops at the first
// XML error and keeps what it has. A self-closing element gives no entry.
std::vector<std::string> xml_texts(std::string_view doc, std::string_view name);
// The raw inner texts of every "<name>...</name>" block, by plain text search.
std::vector<std::string> xml_blocks(std::string_view doc, std::string_view name);
// The CoreError of a failed S3 reply.
CoreError map_error(std::uint16_t status, std::string_view body, std::string_view resource);

// (bucket, key) of a remote path "/bucket/key...".
std::pair<std::string, std::string> split_path(std::string_view path);

class S3Fs;

// The client request for a description (less its body), signed at `now`.
http::Request signed_request(const S3Fs& fs, const RequestDesc& desc, std::chrono::system_clock::time_point now);

class S3Fs final : public FileSystem {
 public:
  struct Fields {
    std::string host;  // with ":port" when the port is not the scheme's default
    std::string region;
    std::string access_key;
    std::string secret_key;
    http::Client client;
    std::string scheme;  // "http" or "https"
    bool virtual_host = false;
  };

  explicit S3Fs(Fields f);

  // Set-up from a profile's address and keys: normalises the host, chooses the scheme ("http" for
  // ports 80 and 9000), builds the client, logs "S3: connecting to {}", warns when the connection
  // is plain http, and proves the keys with one signed GET of the service root (a Permission
  // refusal still counts as connected).
  static Result<std::shared_ptr<S3Fs>> connect(std::string_view host, std::uint16_t port,
                                               std::optional<std::string_view> region, std::string access_key,
                                               std::string secret_key, std::chrono::milliseconds connect_timeout);

  const Fields& fields() const { return f_; }

  // The address part of connect: host, scheme, region and virtual-host flag from the profile's
  // values (keys and client left empty).
  static Fields address_fields(std::string_view host, std::uint16_t port, std::optional<std::string_view> region);

  // Signs and sends; a 2xx reply is returned with its body unread, every other outcome is a
  // CoreError (transport failures through http::classify_error, statuses through map_error).
  Result<http::Response> send(RequestDesc desc) const;

  std::string label() const override;
  Result<std::string> home() override { return std::string("/"); }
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

  // One ListObjectsV2 page as text.
  Result<std::string> list_page(const std::string& bucket, const std::string& prefix, bool delimiter,
                                const std::optional<std::string>& token, std::optional<std::uint32_t> max_keys) const;
  // A server-side copy of one object.
  Result<void> copy_object(const std::string& src_bucket, const std::string& src_key, const std::string& dst_bucket,
                           const std::string& dst_key) const;

 private:
  Result<std::vector<Entry>> list_buckets();
  // Every ListObjectsV2 page of the prefix, one after the other through the continuation tokens,
  // up to `max_keys` keys and folders; each page is checked to be readable XML before `take` gets
  // it. False when the listing went on beyond `max_keys`.
  Result<bool> each_list_page(const std::string& bucket, const std::string& prefix, bool delimiter,
                              const std::function<void(const std::string&)>& take,
                              std::size_t max_keys = SIZE_MAX) const;
  // The folder's entries, or nothing when it holds more than `max_keys`.
  Result<std::optional<std::vector<Entry>>> list_folder(std::string_view path, std::size_t max_keys) const;
  // The stat asked of the service alone: HEAD, then a listing of "key/".
  Result<std::optional<Entry>> stat_by_requests(std::string_view path) const;
  // The stat answered from a kept listing, or from a listing made for it; nothing when the
  // service is to be asked alone.
  std::optional<Result<std::optional<Entry>>> stat_from_listing(std::string_view path);
  // Runs `change` on the kept listings (this object's own writes).
  void note(const std::function<void(ListingCache&)>& change) const;
  void forget_listings() const;
  Result<std::uint64_t> put_object(std::string_view path, std::uint64_t offset, ByteReader& source,
                                  const runtime::CancelToken& cancel);
  Result<std::uint64_t> multipart(const std::string& bucket, const std::string& key, Bytes first, ByteReader& source,
                                  const runtime::CancelToken& cancel);
  Fields f_;
  // The listings shared by the S3Fs of one service and key (s3.cpp).
  struct Cache;
  static std::shared_ptr<Cache> shared_cache(const Fields& f);
  std::shared_ptr<Cache> cache_;
};

// Reads from the source until `limit` bytes are in the buffer or the source ends; interrupted
// reads are retried.
Result<Bytes> read_chunk(ByteReader& source, std::size_t limit);

}  // namespace jyr_core::fs::s3
