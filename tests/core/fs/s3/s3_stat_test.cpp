// The stats of an S3 folder: names asked one by one with HEAD, and a folder job's many names
// answered by one listing that follows this connection's own writes, against a small in-memory
// bucket that counts what it is asked.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/fs/http/http.hpp"
#include "core/fs/s3/s3.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "tests/support/http_server.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using namespace std::chrono_literals;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;
using jyr_test::HttpServer;

namespace {

std::string query_value(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) {
      std::string raw = pair.substr(name.size() + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

// Bucket "b": HEAD, PUT, DELETE of keys and ListObjectsV2 with a delimiter, in pages of `page`.
class Bucket {
 public:
  Bucket()
      : server_([this](const HttpExchange& ex) { return answer(ex); }) {}

  void put(const std::string& key, std::string body) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(body);
  }
  void refuse_puts(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_puts_ = refuse;
  }
  // What was asked since the last call: "HEAD key", "LIST prefix", "PUT key", "DELETE key".
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }
  std::shared_ptr<s3::S3Fs> fs(const std::string& access_key = "AK") const {
    auto f = s3::S3Fs::address_fields("127.0.0.1", static_cast<std::uint16_t>(server_.port()), "us-east-1");
    f.scheme = "http";
    f.access_key = access_key;
    f.secret_key = "SK";
    f.client = http::build_client(5s).value();
    return std::make_shared<s3::S3Fs>(std::move(f));
  }
  std::size_t page = 1000;

 private:
  HttpReply answer(const HttpExchange& ex) {
    std::lock_guard lock(mu_);
    std::string path = ex.path();
    if (path == "/") return HttpReply::xml(200, "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>");
    if (path.rfind("/b", 0) != 0) return HttpReply::empty(404);
    std::string key = path.size() > 3 ? path.substr(3) : std::string();
    if (ex.method == "GET" && key.empty()) return list(query_value(ex.target, "prefix"),
                                                       query_value(ex.target, "continuation-token"));
    asked_.push_back(ex.method + " " + key);
    auto it = objects_.find(key);
    if (ex.method == "HEAD") {
      if (it == objects_.end()) return HttpReply::empty(404);
      auto r = HttpReply::empty(200);
      r.headers.emplace_back("Content-Length", std::to_string(it->second.size()));
      r.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
      return r;
    }
    if (ex.method == "PUT") {
      if (refuse_puts_) return HttpReply::xml(500, "<Error><Code>InternalError</Code></Error>");
      objects_[key] = ex.body;
      return HttpReply::empty(200);
    }
    if (ex.method == "DELETE") {
      objects_.erase(key);
      return HttpReply::empty(204);
    }
    return HttpReply::empty(405);
  }

  HttpReply list(const std::string& prefix, const std::string& token) {
    asked_.push_back("LIST " + prefix);
    std::map<std::string, std::string> items;  // name -> "" for a folder, else the size
    for (const auto& [k, v] : objects_) {
      if (k.rfind(prefix, 0) != 0) continue;
      auto slash = k.find('/', prefix.size());
      if (slash == std::string::npos)
        items[k] = std::to_string(v.size());
      else
        items.emplace(k.substr(0, slash + 1), "");
    }
    std::size_t from = token.empty() ? 0 : std::stoul(token), i = 0;
    std::string body = "<ListBucketResult><Name>b</Name><Prefix>" + prefix + "</Prefix>";
    for (const auto& [name, size] : items) {
      if (i++ < from) continue;
      if (i > from + page) break;
      if (size.empty())
        body += "<CommonPrefixes><Prefix>" + name + "</Prefix></CommonPrefixes>";
      else
        body += "<Contents><Key>" + name + "</Key><LastModified>1994-11-06T08:49:37.000Z</LastModified><Size>" +
                size + "</Size></Contents>";
    }
    if (items.size() > from + page)
      body += "<IsTruncated>true</IsTruncated><NextContinuationToken>" + std::to_string(from + page) +
              "</NextContinuationToken>";
    return HttpReply::xml(200, body + "</ListBucketResult>");
  }

  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> asked_;
  bool refuse_puts_ = false;
  HttpServer server_;
};

class TextReader final : public ByteReader {
 public:
  explicit TextReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> size_hint() const override { return s_.size() - at_; }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

// "file 3", "dir", "missing": what a stat answered.
std::string what(const Result<std::optional<Entry>>& r) {
  if (!r) return "error: " + r.error().display();
  if (!*r) return "missing";
  if ((*r)->kind == EntryKind::Dir) return "dir";
  return "file " + std::to_string((*r)->size);
}

using Asked = std::vector<std::string>;

}  // namespace

TEST(S3Stat, StatsInOneFolderShareOneListingThatFollowsTheConnectionsOwnWrites) {
  auto manual = std::make_shared<runtime::ManualClock>();
  runtime::ScopedClock clock(manual);
  Bucket bucket;
  bucket.put("d/a.txt", "abc");
  bucket.put("d/sub/x", "x");
  bucket.put("d/both", "12");  // an object and a folder of one name: the object is found
  bucket.put("d/both/y", "y");
  auto s3 = bucket.fs();
  (void)bucket.asked();

  // The first stat in a folder is asked alone; the next one lists the folder, which answers the rest.
  EXPECT_EQ(what(s3->stat("/b/d/a.txt")), "file 3");
  EXPECT_EQ(bucket.asked(), (Asked{"HEAD d/a.txt"}));
  EXPECT_EQ(what(s3->stat("/b/d/missing")), "missing");
  EXPECT_EQ(bucket.asked(), (Asked{"LIST d/"}));
  EXPECT_EQ(what(s3->stat("/b/d/sub")), "dir");
  EXPECT_EQ(what(s3->stat("/b/d/both")), "file 2");
  EXPECT_EQ(what(s3->stat("/b/d/a.txt")), "file 3");
  EXPECT_EQ(what(s3->stat("/b/d/nope")), "missing");
  EXPECT_EQ(bucket.asked(), Asked{});

  // An upload is seen at once; what the service kept is asked once, with a HEAD.
  TextReader body("hello");
  ASSERT_TRUE(s3->upload("/b/d/new.txt", 0, body, runtime::CancelToken()));
  EXPECT_EQ(what(s3->stat("/b/d/new.txt")), "file 5");
  EXPECT_EQ(what(s3->stat("/b/d/new.txt")), "file 5");
  EXPECT_EQ(bucket.asked(), (Asked{"PUT d/new.txt", "HEAD d/new.txt"}));

  // The connection's removals and folders too.
  ASSERT_TRUE(s3->remove_file("/b/d/a.txt"));
  ASSERT_TRUE(s3->mkdir("/b/d/made"));
  EXPECT_EQ(what(s3->stat("/b/d/a.txt")), "missing");
  EXPECT_EQ(what(s3->stat("/b/d/made")), "dir");
  EXPECT_EQ(bucket.asked(), (Asked{"DELETE d/a.txt", "PUT d/made/"}));

  // Another client's object shows once the listing is older than its bound.
  bucket.put("d/other.txt", "1234");
  EXPECT_EQ(what(s3->stat("/b/d/other.txt")), "missing");
  manual->advance(runtime::timings().listing_fresh);
  EXPECT_EQ(what(s3->stat("/b/d/other.txt")), "file 4");
  EXPECT_EQ(what(s3->stat("/b/d/sub")), "dir");
  EXPECT_EQ(bucket.asked(), (Asked{"HEAD d/other.txt", "LIST d/"}));

  // A refused upload leaves nothing known: the next stat asks again.
  bucket.refuse_puts(true);
  TextReader refused("no");
  EXPECT_FALSE(s3->upload("/b/d/refused.txt", 0, refused, runtime::CancelToken()));
  EXPECT_EQ(what(s3->stat("/b/d/other.txt")), "file 4");
  EXPECT_EQ(bucket.asked(), (Asked{"PUT d/refused.txt", "LIST d/"}));

  // A stat of another folder is asked alone, the listing of this one still answers.
  EXPECT_EQ(what(s3->stat("/b/e/x")), "missing");
  EXPECT_EQ(bucket.asked(), (Asked{"HEAD e/x", "LIST e/x/"}));
  EXPECT_EQ(what(s3->stat("/b/d/other.txt")), "file 4");
  EXPECT_EQ(bucket.asked(), Asked{});
}

TEST(S3Stat, AListingAnswersTheStatsThatFollowItAndAFolderTooLargeIsAskedNameByName) {
  auto manual = std::make_shared<runtime::ManualClock>();
  runtime::ScopedClock clock(manual);
  Bucket bucket;
  bucket.page = 1000;
  for (int i = 0; i < 10; ++i) bucket.put("small/f" + std::to_string(i), "x");
  for (std::size_t i = 0; i <= s3::kListedForStats; ++i) bucket.put("large/f" + std::to_string(i), "xy");
  auto s3 = bucket.fs();
  (void)bucket.asked();

  // A folder walked with list() answers its children's stats without a request.
  ASSERT_EQ(s3->list("/b/small").value().size(), 10u);
  EXPECT_EQ(bucket.asked(), (Asked{"LIST small/"}));
  EXPECT_EQ(what(s3->stat("/b/small/f3")), "file 1");
  EXPECT_EQ(what(s3->stat("/b/small/f99")), "missing");
  EXPECT_EQ(bucket.asked(), Asked{});

  // One key more than ten pages: listed once up to its limit, then every name is asked alone.
  EXPECT_EQ(what(s3->stat("/b/large/f1")), "file 2");
  EXPECT_EQ(what(s3->stat("/b/large/f2")), "file 2");
  auto asked = bucket.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "LIST large/"), 10);
  EXPECT_EQ(asked.back(), "HEAD large/f2");
  EXPECT_EQ(what(s3->stat("/b/large/f3")), "file 2");
  EXPECT_EQ(what(s3->stat("/b/large/f4")), "file 2");
  EXPECT_EQ(bucket.asked(), (Asked{"HEAD large/f3", "HEAD large/f4"}));
}

TEST(S3Stat, TheConnectionsOfOneSiteShareTheListingsAndSeeEachOthersWrites) {
  auto manual = std::make_shared<runtime::ManualClock>();
  runtime::ScopedClock clock(manual);
  Bucket bucket;
  bucket.put("d/a.txt", "abc");
  auto one = bucket.fs();
  auto two = bucket.fs();
  auto other_key = bucket.fs("AK2");
  (void)bucket.asked();

  // What one connection listed answers another's stats; a connection with another key asks.
  ASSERT_EQ(one->list("/b/d").value().size(), 1u);
  EXPECT_EQ(what(two->stat("/b/d/a.txt")), "file 3");
  EXPECT_EQ(bucket.asked(), (Asked{"LIST d/"}));
  EXPECT_EQ(what(other_key->stat("/b/d/a.txt")), "file 3");
  EXPECT_EQ(bucket.asked(), (Asked{"HEAD d/a.txt"}));

  // One's upload is seen by the other (and its size asked for once).
  TextReader body("hello");
  ASSERT_TRUE(two->upload("/b/d/new.txt", 0, body, runtime::CancelToken()));
  EXPECT_EQ(what(one->stat("/b/d/new.txt")), "file 5");
  EXPECT_EQ(what(two->stat("/b/d/new.txt")), "file 5");
  EXPECT_EQ(bucket.asked(), (Asked{"PUT d/new.txt", "HEAD d/new.txt"}));

  // A key in a folder that did not exist makes the folder: the listing above it no longer answers.
  ASSERT_TRUE(one->list("/b"));
  EXPECT_EQ(what(two->stat("/b/fresh")), "missing");
  TextReader deeper("x");
  ASSERT_TRUE(two->upload("/b/fresh/x.txt", 0, deeper, runtime::CancelToken()));
  (void)bucket.asked();
  EXPECT_EQ(what(one->stat("/b/fresh")), "dir");
  EXPECT_EQ(what(one->stat("/b/d/a.txt")), "file 3");  // the folder beside it is still kept
  EXPECT_EQ(bucket.asked(), (Asked{"HEAD fresh", "LIST fresh/"}));
}
