/*
 * Presents an object store as folders by turning paths into bucket and key, describing each
 * operation as a RequestDesc and passing it to S3Fs::send, which signs it and maps failed replies
 * to errors. Folder contents come from paged prefix listings; a single name is looked up in
 * listings kept in a Cache that several S3Fs objects may share, and otherwise asked of the
 * service. A listing is fetched between two locked sections, so the cache generation read before
 * the request decides whether its result may still be kept. Writes either note their change in the
 * kept listings or drop them. Uploads shorter than kChunk go as one PUT, longer ones through a
 * multipart upload that is aborted when it fails.
 */
#include "core/fs/s3/s3.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/ascii.hpp"
#include "core/fs/copy.hpp"
#include "core/fs/http/http.hpp"
#include "core/fs/xml/reader.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::s3 {

namespace {

constexpr const char* kTarget = "jyr_core::fs::s3";
// Caps in bytes on what is read of a reply: 1 MiB for an error document, 32 MiB for one listing
// page.
constexpr std::uint64_t kErrorBodyLimit = 1u << 20;
constexpr std::uint64_t kListPageBytes = 32u << 20;

// Accepts 0x20 to 0x7e and tab. Bytes from 0x80 up fail whichever way char is signed: as negative
// values they miss the lower bound, as positive ones the upper. An empty string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

// A header holding other bytes counts as absent, so callers fall back to their default: a size of
// 0, no modification time, an empty etag.
std::optional<std::string> visible_header(const http::Response& r, std::string_view name) {
  auto v = r.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

// Lets a missing XML element reach the parsers as an empty string; front() on an empty vector
// would be undefined.
std::string first_or_empty(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }

// Reads what is left of a reply so that its connection goes back to the pool.
void drain(http::Response& r) { (void)r.read_bytes(); }

// The longest key a service may have (AWS allows 1,024 bytes); a longer one in a listing could
// never be asked for again.
constexpr std::size_t kMaxKeyBytes = 1024;

// False, with a warning that says why, for a name a listing must not hand on: an unsafe one, or
// one of a key longer than any service allows.
bool usable_name(const std::string& name, std::string_view folder) {
  if (!http::listable_name(name)) {
    JYR_WARN(kTarget, "S3: skipping {} in the listing of {}: unsafe entry name", text::escape_controls(name), folder);
    return false;
  }
  if (name.size() > kMaxKeyBytes) {
    // Logs the length in place of the name, which would otherwise flood the log.
    JYR_WARN(kTarget, "S3: skipping a name of {} bytes in the listing of {}: keys have at most {} bytes", name.size(),
             folder, kMaxKeyBytes);
    return false;
  }
  return true;
}

// A reply the XML reader cannot read to its end is refused: a listing cut short would pass for a
// folder with fewer files in it.
struct Ignore final : xml::Handler {};
// Parses the whole document with a handler that ignores what it is given, just to learn whether
// the reader gets to the end. The check is needed because xml_texts keeps what it has at the first
// XML error and would hide the cut.
Result<void> check_listing(std::string_view body) {
  Ignore h;
  if (!xml::read(body, h)) return fail(CoreError::protocol("the storage service sent a listing that cannot be read"));
  return {};
}

Entry dir_entry(std::string name, std::string path, bool hidden) {
  Entry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.kind = EntryKind::Dir;
  e.hidden = hidden;
  return e;
}

// Adds one slash without looking at dir, so dir must not end in one: "/b/photos" and "a.jpg" give
// "/b/photos/a.jpg", but "/b/" would give "/b//a.jpg".
std::string join_path(std::string_view dir, std::string_view name) { return fmt::format("{}/{}", dir, name); }

// Callers append a single "/" to the result to form a folder's marker key, so "a", "a/" and "a//"
// lead to the same "a/". Text made of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// "/b/a/c" gives ("b", "a/c"), "/b" gives ("b", "") and "/" gives ("", ""). Callers branch on
// this: an empty bucket means the root, an empty key the bucket itself. A trailing slash stays in
// the key, so "/b/a/" gives "a/".
std::pair<std::string, std::string> split_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), std::string()};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// A result shorter than limit means the source has ended; put_object relies on this to choose the
// single PUT, and multipart ends its loop on an empty result. After a read error the bytes
// gathered so far are dropped.
Result<Bytes> read_chunk(ByteReader& source, std::size_t limit) {
  // The buffer grows as the bytes come: from the size the source announces (and one byte more,
  // to see its end without growing), else from 64 KiB, doubling; a small object never costs a
  // large buffer filled with zeros. The source is read at most 1 MiB at a time.
  if (limit == 0) return Bytes{};
  std::size_t grow = 65536;
  // A hint of 100 gives 101: after 100 bytes one is still free, and the next read can report the
  // end without a resize. Clamping to limit - 1 before adding keeps the sum within limit and a
  // huge hint from overflowing. The hint sets just the first size, so one that is too small does
  // no harm.
  if (auto hint = source.size_hint()) grow = static_cast<std::size_t>(std::min<std::uint64_t>(*hint, limit - 1) + 1);
  Bytes buf;
  std::size_t used = 0;
  while (used < limit) {
    if (buf.size() == used) {
      // Without a hint the sizes run 65,536, 131,072, 262,144 and so on up to limit. The floor of
      // 65,536 on the next step matters after a tiny hint, which would otherwise lead to many
      // small resizes.
      buf.resize(std::min(limit, used + grow));
      grow = std::max<std::size_t>(buf.size(), 65536);
    }
    // The buffer has free room here, since a full one has just been grown, so the read is not
    // asked for zero bytes and a count of 0 can be taken as the end of the source.
    auto n = source.read(std::span<std::uint8_t>(buf.data() + used, std::min<std::size_t>(buf.size() - used, 1u << 20)));
    if (!n) {
      // An interrupted read leaves used as it was, so the next round asks for the same place
      // again.
      if (n.error().is(CoreError::Kind::Io) && n.error().io_error().kind == IoKind::Interrupted) continue;
      return fail(n.error());
    }
    if (*n == 0) break;
    used += *n;
  }
  // Cuts off the zero-filled tail that was reserved but not read into.
  buf.resize(used);
  return buf;
}

// The fields are read and written under mu, because S3Fs objects on different threads may hold the
// same Cache. The recent and large pairs remember one folder each, and folder and time must be set
// together. A name left behind in the set of folders being listed would keep stats from listing
// that folder again.
struct S3Fs::Cache {
  std::mutex mu;  // never held over a request
  ListingCache listings{ListingCache::Paths::Unique};
  // The folder of the last stat the listings did not answer, and when: a second one lists it.
  std::string recent_folder;
  ListingCache::TimePoint recent_at;
  // A folder found too large to list, and when.
  std::string large_folder;
  ListingCache::TimePoint large_at;
  // Folders being listed now: stats of names in them meanwhile are asked alone.
  std::set<std::string, std::less<>> listing;
};

// The listings of each service and key that some S3Fs still uses.
std::shared_ptr<S3Fs::Cache> S3Fs::shared_cache(const Fields& f) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<S3Fs::Cache>> caches;
  // Scheme, host, region and access key together decide who shares listings, so two accounts on
  // one service do not see each other's. The newlines keep neighbouring fields from running
  // together.
  const std::string key = fmt::format("{}://{}\n{}\n{}", f.scheme, f.host, f.region, f.access_key);
  std::lock_guard lock(mu);
  // The map holds weak pointers, so a cache lives only as long as an S3Fs using it; this pass
  // removes the entries of those already gone.
  for (auto it = caches.begin(); it != caches.end();) it = it->second.expired() ? caches.erase(it) : std::next(it);
  // A new slot holds an empty weak_ptr, whose lock() gives null just as an expired one does, so
  // both lead to a fresh cache.
  auto& slot = caches[key];
  auto cache = slot.lock();
  if (!cache) {
    cache = std::make_shared<S3Fs::Cache>();
    slot = cache;
  }
  return cache;
}

// The cache must be looked up from f_, not f, which has been moved from by then. This works
// because f_ is declared before cache_ in the class and so is initialised first.
S3Fs::S3Fs(Fields f) : f_(std::move(f)), cache_(shared_cache(f_)) {}

S3Fs::Fields S3Fs::address_fields(std::string_view host, std::uint16_t port, std::optional<std::string_view> region) {
  std::string h(text::trim_unicode(host));
  while (!h.empty() && h.back() == '/') h.pop_back();
  Fields f;
  f.scheme = (port == 80 || port == 9000) ? "http" : "https";
  std::uint16_t default_port = f.scheme == "http" ? 80 : 443;
  // The port is kept when it differs from the scheme's default: 9000 means http with a default of
  // 80, so ":9000" is appended, whereas 443 means https and is left off.
  f.host = port == default_port ? h : fmt::format("{}:{}", h, port);
  f.virtual_host = f.host.size() >= kAwsDomainSuffix.size() &&
                   f.host.compare(f.host.size() - kAwsDomainSuffix.size(), kAwsDomainSuffix.size(), kAwsDomainSuffix) == 0;
  std::string r = region ? std::string(text::trim_unicode(*region)) : std::string();
  // An absent region and one of blanks alone both end up as us-east-1, the value mkdir tests
  // before it names a region for a new bucket.
  f.region = r.empty() ? "us-east-1" : r;
  return f;
}

Result<std::shared_ptr<S3Fs>> S3Fs::connect(std::string_view host, std::uint16_t port,
                                            std::optional<std::string_view> region, std::string access_key,
                                            std::string secret_key, std::chrono::milliseconds connect_timeout) {
  Fields f = address_fields(host, port, region);
  auto client = http::build_client(connect_timeout);
  if (!client) return fail(client.error());
  f.client = std::move(*client);
  f.access_key = std::move(access_key);
  f.secret_key = std::move(secret_key);
  if (f.scheme == "http")
    JYR_WARN(kTarget, "S3: connection is not encrypted; credentials and data are sent in cleartext");
  JYR_INFO(kTarget, "S3: connecting to {}", f.host);
  // The access key has to be in the fields by now, since the constructor picks the shared cache by
  // it.
  auto fs = std::make_shared<S3Fs>(std::move(f));
  auto probe = fs->send({"GET"});
  // A key limited to certain buckets may be refused the list of all buckets and still work inside
  // its own, so a Permission error does not end the connect.
  if (!probe && !probe.error().is(CoreError::Kind::Permission)) return fail(probe.error());
  if (probe) drain(*probe);
  return fs;
}

Result<http::Response> S3Fs::send(RequestDesc desc) const {
  // Signing reads the description, so it comes before the body is moved out. Bucket and key must
  // stay intact after that too, for the resource named in errors.
  http::Request req = signed_request(*this, desc, std::chrono::system_clock::now());
  req.body = std::move(desc.body);
  auto resp = f_.client.send(std::move(req));
  if (!resp) return fail(http::classify_error(resp.error()));
  int status = resp->status();
  if (status >= 200 && status <= 299) return std::move(*resp);
  // An error document is small; a server that sends more is not read further.
  auto body = resp->read_text(kErrorBodyLimit);
  std::string resource = fmt::format("/{}/{}", desc.bucket, desc.key);
  // An error body that cannot be read is no error of its own: the text stays empty, and the status
  // and resource still describe the failure.
  const std::string text = body ? *body : std::string();
  // A bucket of another region answers 301 with the endpoint to use in its body.
  if (auto redirect = http::unfollowed_redirect(*resp, resource, first_or_empty(xml_texts(text, "Endpoint"))))
    return fail(*redirect);
  return fail(map_error(static_cast<std::uint16_t>(status), text, resource));
}

std::string S3Fs::label() const { return fmt::format("s3://{}", f_.host); }

Result<std::string> S3Fs::list_page(const std::string& bucket, const std::string& prefix, bool delimiter,
                                    const std::optional<std::string>& token,
                                    std::optional<std::uint32_t> max_keys) const {
  RequestDesc d{"GET", bucket};
  d.query.emplace_back("list-type", "2");
  d.query.emplace_back("prefix", prefix);
  // With the delimiter the service folds deeper keys together: for prefix "a/", the keys "a/x" and
  // "a/b/c" come back as the object "a/x" and the common prefix "a/b/". Without it, keys of any
  // depth are returned singly.
  if (delimiter) d.query.emplace_back("delimiter", "/");
  if (token) d.query.emplace_back("continuation-token", *token);
  if (max_keys) d.query.emplace_back("max-keys", std::to_string(*max_keys));
  auto resp = send(std::move(d));
  if (!resp) return fail(resp.error());
  // A page of a thousand keys of 1,024 bytes is under 2 MB: a longer one is cut here, and the
  // cut document fails the listing's check.
  auto text = resp->read_text(kListPageBytes);
  if (!text) return fail(http::classify_error(text.error()));
  return std::move(*text);
}

Result<std::vector<Entry>> S3Fs::list_buckets() {
  auto resp = send({"GET"});
  if (!resp) return fail(resp.error());
  auto body = resp->read_text();
  if (!body) return fail(http::classify_error(body.error()));
  if (auto ok = check_listing(*body); !ok) return fail(ok.error());
  std::vector<Entry> out;
  // Works bucket by bucket, so that a name stays with its own date even if another bucket lacks
  // one of the two elements.
  for (const auto& block : xml_blocks(*body, "Bucket")) {
    auto names = xml_texts(block, "Name");
    if (names.empty() || !usable_name(names.front(), "/")) continue;
    Entry e = dir_entry(names.front(), "/" + names.front(), false);
    e.modified = http::parse_http_date(first_or_empty(xml_texts(block, "CreationDate")));
    out.push_back(std::move(e));
  }
  return out;
}

Result<bool> S3Fs::each_list_page(const std::string& bucket, const std::string& prefix, bool delimiter,
                                  const std::function<void(const std::string&)>& take, std::size_t max_keys) const {
  std::optional<std::string> token;
  std::size_t seen = 0;
  for (;;) {
    auto body = list_page(bucket, prefix, delimiter, token, std::nullopt);
    if (!body) return fail(body.error());
    if (auto ok = check_listing(*body); !ok) return fail(ok.error());
    // The page is handed over before the end is tested, so the last page is delivered as well. A
    // caller that sets max_keys has therefore already received some pages when the answer is false
    // and must discard them.
    take(*body);
    auto truncated = xml_texts(*body, "IsTruncated");
    auto next = xml_texts(*body, "NextContinuationToken");
    if (truncated.empty() || truncated.front() != "true" || next.empty()) return true;
    // Counted only once the service has said that more follows. With a limit of 10,000 and pages
    // of 1,000, a folder of exactly 10,000 keys ends at its tenth page and gives true; if that
    // page announces another, the count has reached the limit and the answer is false.
    seen += xml_blocks(*body, "Contents").size() + xml_blocks(*body, "CommonPrefixes").size();
    if (seen >= max_keys) return false;
    token = next.front();
  }
}

Result<std::optional<std::vector<Entry>>> S3Fs::list_folder(std::string_view path, std::size_t max_keys) const {
  auto [bucket, key] = split_path(path);
  // The slash keeps "photos2/x" out of a listing of "photos". At the top of a bucket the prefix is
  // empty and matches every key.
  std::string prefix = key.empty() ? std::string() : key + "/";
  std::vector<Entry> out;
  auto listed = each_list_page(
      bucket, prefix, true,
      [&](const std::string& body) {
        // These texts include the prefix the service repeats from the request as well as the
        // folders. For "photos/", the texts "photos/" and "photos/2024/" become "" and "2024", and
        // the empty one is skipped.
        for (std::string p : xml_texts(body, "Prefix")) {
          if (p.rfind(prefix, 0) == 0) p.erase(0, prefix.size());
          p = strip_trailing_slashes(std::move(p));
          if (p.empty() || p.find('/') != std::string::npos) continue;  // the prefix asked for, deeper ones
          if (!usable_name(p, path)) continue;
          bool hidden = p.front() == '.';
          // Built, like the hidden flag, before p is moved into the entry.
          std::string child = join_path(path, p);
          out.push_back(dir_entry(std::move(p), std::move(child), hidden));
        }
        for (const auto& block : xml_blocks(body, "Contents")) {
          auto keys = xml_texts(block, "Key");
          if (keys.empty()) continue;
          std::string name = keys.front();
          if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
          if (name.empty() || name.find('/') != std::string::npos) continue;  // the folder's marker, deeper keys
          if (!usable_name(name, path)) continue;
          Entry e;
          // Path and hidden flag are taken from the name first, because the line that sets e.name
          // moves it away.
          e.path = join_path(path, name);
          e.hidden = name.front() == '.';
          e.name = std::move(name);
          e.kind = EntryKind::File;
          // A size that is missing or not a number is shown as 0 and does not fail the listing.
          e.size = ascii::parse_unsigned(first_or_empty(xml_texts(block, "Size"))).value_or(0);
          e.modified = http::parse_http_date(first_or_empty(xml_texts(block, "LastModified")));
          out.push_back(std::move(e));
        }
      },
      max_keys);
  if (!listed) return fail(listed.error());
  // Too many keys is no error: the Result succeeds with an empty optional, and the entries
  // gathered so far are dropped.
  if (!*listed) return std::optional<std::vector<Entry>>();
  return std::optional<std::vector<Entry>>(std::move(out));
}

namespace {

// A listing as the kept listings take it: where a name is both an object and a folder, a stat
// finds the object (its HEAD answers first), so files go first.
std::vector<Entry> files_first(std::vector<Entry> entries) {
  // The stable form keeps the service's order among the files and among the folders.
  std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == EntryKind::File; });
  return entries;
}

// A folder path the kept listings can stand for: inside a bucket, no empty part (a doubled or
// trailing slash names other keys).
bool cacheable_folder(std::string_view folder) {
  // The length is tested first because front() and back() are undefined on an empty view. It also
  // refuses "/", so the list of buckets is not kept.
  if (folder.size() < 2 || folder.front() != '/' || folder.back() == '/') return false;
  return folder.find("//") == std::string_view::npos;
}

struct Place {
  std::string folder;
  std::string name;
};

// The folder and name of a path below a bucket whose stat a kept listing can answer.
std::optional<Place> place_of(std::string_view path) {
  auto [bucket, key] = split_path(path);
  if (bucket.empty() || key.empty()) return std::nullopt;
  Place p{std::string(paths::parent(path)), std::string(paths::file_name(path))};
  // Applies the limits that usable_name puts on listed names. A name the listing leaves out would
  // otherwise be taken for one that does not exist, whereas here its stat goes to the service.
  if (!cacheable_folder(p.folder) || !http::listable_name(p.name) || p.name.size() > kMaxKeyBytes) return std::nullopt;
  return p;
}

}  // namespace

Result<std::vector<Entry>> S3Fs::list(std::string_view path) {
  auto [bucket, key] = split_path(path);
  if (bucket.empty()) return list_buckets();
  // Generation and time are both taken before the request: a change made while pages are being
  // fetched can then be noticed, and freshness counts from the start of the listing, not its end.
  const std::uint64_t seen = [&] {
    std::lock_guard lock(cache_->mu);
    return cache_->listings.generation();
  }();
  const auto fetched = runtime::clock()->now();
  auto entries = list_folder(path, SIZE_MAX);
  if (!entries) return fail(entries.error());
  // With SIZE_MAX as the limit the inner optional is filled; a smaller limit would need a test
  // before this dereference.
  std::vector<Entry> out = std::move(**entries);
  // What was listed answers the stats that follow (a folder job's children).
  if (cacheable_folder(path)) {
    std::lock_guard lock(cache_->mu);
    // files_first reorders a copy, so the caller still gets the entries in the order list_folder
    // gathered them.
    cache_->listings.keep_unless_changed(seen, std::string(path), files_first(out), fetched);
  }
  return out;
}

Result<std::optional<Entry>> S3Fs::stat(std::string_view path) {
  if (auto answered = stat_from_listing(path)) return std::move(*answered);
  return stat_by_requests(path);
}

// The result has three outcomes: nothing at all means the service must be asked, a Result with an
// empty optional means the name does not exist, and one with an entry describes it.
std::optional<Result<std::optional<Entry>>> S3Fs::stat_from_listing(std::string_view path) {
  using Answer = Result<std::optional<Entry>>;
  const auto place = place_of(path);
  if (!place) return std::nullopt;
  const std::string& folder = place->folder;
  const std::string& name = place->name;

  const auto fresh = runtime::timings().listing_fresh;
  const auto now = runtime::clock()->now();
  // The clock is read before the lock is taken, so another thread may have stored a later time
  // meanwhile; without the first comparison the negative difference would count as recent. The
  // initially empty folder names match nothing, as a cacheable folder has at least two characters.
  auto recent = [&](const std::string& f, ListingCache::TimePoint at) {
    return f == folder && now >= at && now - at < fresh;
  };
  std::uint64_t seen = 0;
  bool stored_here = false;
  {
    std::lock_guard lock(cache_->mu);
    if (auto kept = cache_->listings.find(folder, name, now, fresh)) {
      // A kept listing also answers for names it lacks, hence the empty inner optional. Just the
      // entries still marked unconfirmed go on to a request.
      if (!*kept || !cache_->listings.unconfirmed(folder, name)) return Answer(std::move(*kept));
      stored_here = true;
    } else {
      // A stat on its own is asked alone; the second in a folder lists it, unless it is too large
      // or being listed already.
      if (recent(cache_->large_folder, cache_->large_at) || cache_->listing.contains(folder)) return std::nullopt;
      // A stat of "/b/d/x" notes "/b/d" and leaves the answer to a HEAD; a stat of "/b/d/y" within
      // the fresh time then falls through and lists the folder.
      if (!recent(cache_->recent_folder, cache_->recent_at)) {
        cache_->recent_folder = folder;
        cache_->recent_at = now;
        return std::nullopt;
      }
      // Read under the same lock that marks the folder as being listed, before the request starts,
      // so that later changes show up against it.
      seen = cache_->listings.generation();
      cache_->listing.insert(folder);
    }
  }
  if (stored_here) {
    // A file this object stored: the service is asked what it kept.
    auto asked = stat_by_requests(path);
    std::lock_guard lock(cache_->mu);
    // A file found gets its listing entry confirmed with the size the service reports. Any other
    // answer contradicts the listing or leaves it in doubt, so the kept listings are dropped.
    if (asked && *asked && (*asked)->kind == EntryKind::File)
      cache_->listings.confirm(folder, name, (*asked)->size);
    else
      cache_->listings.forget_all();
    return Answer(std::move(asked));
  }
  auto entries = list_folder(folder, kListedForStats);
  std::lock_guard lock(cache_->mu);
  // Erased before the result is looked at, so that each return below leaves the folder free to be
  // listed again.
  cache_->listing.erase(folder);
  // A listing that fails settles nothing: the stat is asked alone, and says what is wrong.
  if (!entries) return std::nullopt;
  if (!*entries) {
    // Remembered for the fresh time, so that further stats in this folder are asked singly without
    // first paging through thousands of keys again.
    cache_->large_folder = folder;
    cache_->large_at = now;
    return std::nullopt;
  }
  // If the listings changed while this one was fetched, it may be out of date and must not answer;
  // the stat then goes to the service.
  if (!cache_->listings.keep_unless_changed(seen, folder, files_first(std::move(**entries)), now)) return std::nullopt;
  if (auto kept = cache_->listings.find(folder, name, now, fresh)) return Answer(std::move(*kept));
  return std::nullopt;
}

Result<std::optional<Entry>> S3Fs::stat_by_requests(std::string_view path) const {
  auto [bucket, key] = split_path(path);
  // The root has no object or bucket behind it and is answered without a request.
  if (bucket.empty()) return std::optional<Entry>(dir_entry("/", std::string(path), false));
  std::string name(paths::file_name(path));
  bool hidden = !name.empty() && name.front() == '.';
  if (key.empty()) {
    auto head = send({"HEAD", bucket});
    if (head) return std::optional<Entry>(dir_entry(name, std::string(path), hidden));
    if (head.error().is(CoreError::Kind::NotFound)) return std::optional<Entry>();
    return fail(head.error());
  }
  auto head = send({"HEAD", bucket, key});
  if (head) {
    Entry e;
    e.name = name;
    e.path = std::string(path);
    e.kind = EntryKind::File;
    e.hidden = hidden;
    // A HEAD reply has no body; its content-length gives the size of the object. An absent or
    // unreadable value becomes 0.
    auto length = visible_header(*head, "content-length");
    e.size = length ? ascii::parse_unsigned(*length).value_or(0) : 0;
    if (auto lm = visible_header(*head, "last-modified")) e.modified = http::parse_http_date(*lm);
    return std::optional<Entry>(std::move(e));
  }
  // Only NotFound leads on to the folder test. A refusal or a lost connection must not be reported
  // as a missing name.
  if (!head.error().is(CoreError::Kind::NotFound)) return fail(head.error());
  // One key is enough to show that something lies under the name.
  auto body = list_page(bucket, strip_trailing_slashes(key) + "/", true, std::nullopt, 1);
  // No bucket: nothing inside it exists either (so ensure_dir goes on to make the bucket).
  if (!body && body.error().is(CoreError::Kind::NotFound)) return std::optional<Entry>();
  if (!body) return fail(body.error());
  if (auto ok = check_listing(*body); !ok) return fail(ok.error());
  // One Prefix is the repeated request prefix, so a second one stands for a subfolder. If "photos"
  // holds just "photos/2024/x.jpg", there are no Contents but the prefixes "photos/" and
  // "photos/2024/", and it is a folder. A bare marker "photos/" shows up in Contents.
  if (!xml_blocks(*body, "Contents").empty() || xml_texts(*body, "Prefix").size() >= 2)
    return std::optional<Entry>(dir_entry(name, std::string(path), hidden));
  return std::optional<Entry>();
}

// The callback runs with the mutex held, so it must not send a request or call note or
// forget_listings: std::mutex cannot be locked twice by one thread.
void S3Fs::note(const std::function<void(ListingCache&)>& change) const {
  std::lock_guard lock(cache_->mu);
  change(cache_->listings);
}

void S3Fs::forget_listings() const {
  note([](ListingCache& c) { c.forget_all(); });
}

Result<void> S3Fs::mkdir(std::string_view path) {
  auto [bucket, key] = split_path(path);
  RequestDesc d{"PUT", bucket};
  if (!key.empty()) {
    d.key = strip_trailing_slashes(key) + "/";
    d.headers.emplace_back("content-length", "0");
  } else if (f_.region != "us-east-1" && f_.virtual_host) {
    // AWS creates buckets in us-east-1 unless the body names another region, and does not take
    // us-east-1 itself as a constraint. Services under other domains get a PUT without a body.
    d.body = http::Body::text(fmt::format(
        "<CreateBucketConfiguration><LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        f_.region));
  }
  auto resp = send(std::move(d));
  // Done before the error is returned, because a request whose reply was lost may still have taken
  // effect; the listings are then dropped. A new bucket takes that path too, since place_of gives
  // nothing for a path without a key.
  if (auto place = place_of(path); resp && place) {
    note([&](ListingCache& c) { c.made_dir(place->folder, place->name); });
  } else {
    forget_listings();
  }
  if (!resp) return fail(resp.error());
  drain(*resp);
  return {};
}

// With an empty key this deletes the bucket itself, which is what remove_dir uses it for.
Result<void> S3Fs::remove_file(std::string_view path) {
  auto [bucket, key] = split_path(path);
  auto resp = send({"DELETE", bucket, key});
  if (auto place = place_of(path); resp && place) {
    note([&](ListingCache& c) { c.removed(place->folder, place->name); });
  } else {
    forget_listings();
  }
  if (!resp) return fail(resp.error());
  drain(*resp);
  return {};
}

Result<void> S3Fs::remove_dir(std::string_view path) {
  auto [bucket, key] = split_path(path);
  if (key.empty()) return remove_file(path);
  // Keys below the folder keep it in the listings: what the parent now shows is not known.
  forget_listings();
  // Deletes the marker object alone: for "/b/a" that is the key "a/". Objects below it stay, so a
  // caller who wants the folder gone must remove them first.
  auto resp = send({"DELETE", bucket, strip_trailing_slashes(key) + "/"});
  if (!resp) {
    // A folder that exists only through the keys under it has no marker.
    if (resp.error().is(CoreError::Kind::NotFound)) return {};
    return fail(resp.error());
  }
  drain(*resp);
  return {};
}

Result<void> S3Fs::copy_object(const std::string& src_bucket, const std::string& src_key,
                               const std::string& dst_bucket, const std::string& dst_key) const {
  forget_listings();
  RequestDesc d{"PUT", dst_bucket, dst_key};
  // The source travels in a header and is percent-encoded here: key "a b/c" in bucket "b" becomes
  // "/b/a%20b/c", with the slashes of the key kept.
  d.headers.emplace_back("x-amz-copy-source",
                         fmt::format("/{}/{}", uri_encode(src_bucket, false), uri_encode(src_key, true)));
  auto resp = send(std::move(d));
  if (!resp) return fail(resp.error());
  drain(*resp);
  return {};
}

Result<void> S3Fs::rename(std::string_view from, std::string_view to) {
  auto [sb, sk] = split_path(from);
  auto [db, dk] = split_path(to);
  if (sk.empty() || dk.empty()) return fail(CoreError::invalid("buckets cannot be renamed"));
  // Decides between the two ways to rename. If an object and a folder share the name, the object
  // is moved and the keys under "name/" stay.
  auto head = send({"HEAD", sb, sk});
  if (head) {
    drain(*head);
    // Copying comes before deleting, so a failed copy returns with the source still in place.
    if (auto c = copy_object(sb, sk, db, dk); !c) return c;
    auto removed = remove_file(from);
    // copy_object drops the listings before its request, so one kept while the copy ran could lack
    // the new name; they are dropped once more now that both steps are over.
    forget_listings();
    return removed;
  }
  if (!head.error().is(CoreError::Kind::NotFound)) return fail(head.error());

  std::string src_prefix = sk + "/";
  std::string dst_prefix = dk + "/";
  std::vector<std::string> keys;
  // No delimiter: the keys of all depths are needed, not just the next level. They are collected
  // in full before the first copy, so the paging does not run while keys are being added or
  // removed.
  auto listed = each_list_page(sb, src_prefix, false, [&](const std::string& body) {
    for (const auto& block : xml_blocks(body, "Contents")) {
      auto k = xml_texts(block, "Key");
      if (!k.empty()) keys.push_back(k.front());
    }
  });
  if (!listed) return fail(listed.error());
  if (keys.empty()) return fail(CoreError::not_found(std::string(from)));
  for (const auto& k : keys) {
    // Renaming "/b/a" to "/b/c" turns "a/x/y" into "c/x/y". The marker "a/" leaves an empty rest
    // and becomes "c/", so an empty folder keeps its marker.
    std::string rest = k.rfind(src_prefix, 0) == 0 ? k.substr(src_prefix.size()) : k;
    if (auto c = copy_object(sb, k, db, dst_prefix + rest); !c) return c;
  }
  // A loop of its own, so that deleting starts after the last copy has succeeded. If a copy fails,
  // the source is still whole, though copies already made remain at the destination.
  for (const auto& k : keys) {
    auto resp = send({"DELETE", sb, k});
    if (!resp) return fail(resp.error());
    drain(*resp);
  }
  forget_listings();
  return {};
}

Result<std::uint64_t> S3Fs::download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                     const runtime::CancelToken& cancel) {
  auto [bucket, key] = split_path(path);
  RequestDesc d{"GET", bucket, key};
  // No range at offset 0, since an empty object cannot satisfy "bytes=0-". An offset of 100 asks
  // for "bytes=100-", from byte 100 to the end.
  if (offset > 0) d.headers.emplace_back("range", fmt::format("bytes={}-", offset));
  auto resp = send(std::move(d));
  if (!resp) return fail(resp.error());
  return http::copy_resumed_body(std::move(*resp), offset, sink, cancel);
}

Result<Bytes> S3Fs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return Bytes{};
  if (auto ok = check_read_length(length); !ok) return fail(ok.error());
  auto [bucket, key] = split_path(path);
  RequestDesc d{"GET", bucket, key};
  // Both ends of an HTTP range are inclusive: offset 10 and length 5 give "bytes=10-14". A length
  // of 0 cannot be written this way and has been answered above.
  d.headers.emplace_back("range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  auto resp = send(std::move(d));
  if (!resp) {
    // The service refuses a range that starts at or beyond the end of the object; callers see that
    // as an empty read, as at the end of a file.
    if (resp.error().is(CoreError::Kind::Storage) && resp.error().text().find("InvalidRange") != std::string::npos)
      return Bytes{};
    return fail(resp.error());
  }
  return http::read_range_body(*resp, offset, length);
}

Result<std::uint64_t> S3Fs::upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                   const runtime::CancelToken& cancel) {
  auto stored = put_object(path, offset, source, cancel);
  // A failed upload may still have changed what is stored, so the listings are dropped then as
  // well.
  if (auto place = place_of(path); stored && place) {
    note([&](ListingCache& c) { c.wrote_file(place->folder, place->name, *stored); });
  } else {
    forget_listings();
  }
  return stored;
}

Result<std::uint64_t> S3Fs::put_object(std::string_view path, std::uint64_t offset, ByteReader& source,
                                       const runtime::CancelToken& cancel) {
  if (offset > 0) return fail(CoreError::protocol("object storage cannot continue a partial upload"));
  auto [bucket, key] = split_path(path);
  if (key.empty()) return fail(CoreError::path("files go inside a bucket"));
  // The limit is 10,000 parts of 16 MiB, or 160,000 MiB in all. A source that announces more is
  // refused before a byte is read; one without a size is stopped by the part count in multipart.
  if (auto size = source.size_hint(); size && *size > kMaxParts * kChunk)
    return fail(CoreError::invalid(fmt::format(
        "{} is too large for the storage service: it would need more than {} parts of 16 MiB", path, kMaxParts)));
  auto first = read_chunk(source, kChunk);
  if (!first) return fail(first.error());
  // A short first chunk is the whole source, and an empty one makes an empty object. Exactly 16
  // MiB goes to multipart, where the next read comes back empty and the upload is completed with
  // one part.
  if (first->size() < kChunk) {
    std::size_t n = first->size();
    RequestDesc d{"PUT", bucket, key};
    d.headers.emplace_back("content-length", std::to_string(n));
    d.body = http::Body::bytes(std::move(*first));
    auto resp = send(std::move(d));
    if (!resp) return fail(resp.error());
    drain(*resp);
    return n;
  }
  return multipart(bucket, key, std::move(*first), source, cancel);
}

// Expects a non-empty first chunk, as put_object passes it; an empty one would end the loop at
// once and complete an upload without parts.
Result<std::uint64_t> S3Fs::multipart(const std::string& bucket, const std::string& key, Bytes first,
                                      ByteReader& source, const runtime::CancelToken& cancel) {
  RequestDesc create{"POST", bucket, key};
  create.query.emplace_back("uploads", "");
  auto created = send(std::move(create));
  if (!created) return fail(created.error());
  auto created_body = created->read_text();
  if (!created_body) return fail(http::classify_error(created_body.error()));
  auto ids = xml_texts(*created_body, "UploadId");
  if (ids.empty()) return fail(CoreError::protocol("storage service gave no upload id"));
  const std::string upload_id = ids.front();

  // Every failure after the create ends the upload on the service too, so no parts stay stored.
  auto abort_with = [&](CoreError err) -> Result<std::uint64_t> {
    RequestDesc d{"DELETE", bucket, key};
    d.query.emplace_back("uploadId", upload_id);
    // The outcome of the abort is not reported: the caller gets the error that caused it.
    if (auto r = send(std::move(d))) drain(*r);
    return fail(std::move(err));
  };

  std::vector<std::string> etags;
  std::uint64_t total = 0;
  Bytes chunk = std::move(first);
  for (;;) {
    // Tested ahead of the end of the data, so a cancel that arrives during the last part still
    // prevents the object from being completed.
    if (cancel.is_cancelled()) return abort_with(CoreError::cancelled());
    if (chunk.empty()) break;
    // Part numbers start at 1 and follow the etags collected so far: with two stored, the next
    // part is 3.
    std::uint64_t part = etags.size() + 1;
    if (part > kMaxParts)
      return abort_with(CoreError::invalid(fmt::format(
          "/{}/{} is too large for the storage service: it would need more than {} parts of 16 MiB", bucket, key,
          kMaxParts)));
    // Taken before the chunk is moved into the body, since its size cannot be relied on
    // afterwards.
    std::size_t n = chunk.size();
    RequestDesc d{"PUT", bucket, key};
    d.query.emplace_back("partNumber", std::to_string(part));
    d.query.emplace_back("uploadId", upload_id);
    d.headers.emplace_back("content-length", std::to_string(n));
    d.body = http::Body::bytes(std::move(chunk));
    auto resp = send(std::move(d));
    if (!resp) return abort_with(resp.error());
    // Each part adds an entry even when its etag header is missing, so that index i keeps standing
    // for part i + 1 in the list sent at the end.
    etags.push_back(visible_header(*resp, "etag").value_or(std::string()));
    drain(*resp);
    total += n;
    auto next = read_chunk(source, kChunk);
    if (!next) return abort_with(next.error());
    chunk = std::move(*next);
  }

  std::string parts;
  for (std::size_t i = 0; i < etags.size(); ++i)
    parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
  RequestDesc complete{"POST", bucket, key};
  complete.query.emplace_back("uploadId", upload_id);
  complete.body = http::Body::text(fmt::format("<CompleteMultipartUpload>{}</CompleteMultipartUpload>", parts));
  auto done = send(std::move(complete));
  if (!done) return abort_with(done.error());
  auto done_body = done->read_text();
  std::string text = done_body ? *done_body : std::string();
  // S3 can answer the completion with status 200 and still report a failure in the body, which
  // send does not see. It is mapped as a 500, because the actual status says success.
  if (text.find("<Error>") != std::string::npos) return abort_with(map_error(500, text, key));
  return total;
}

}  // namespace jyr_core::fs::s3
