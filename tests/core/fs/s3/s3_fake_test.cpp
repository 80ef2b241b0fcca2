// The S3 backend against scripted servers: the replies real services send now and then (error
// documents in a 200, redirects, 503s, listings cut short, no upload id) and exact request shapes.

#include <gtest/gtest.h>

#include "core/fs/http/http.hpp"
#include "core/fs/s3/s3.hpp"
#include "core/log/sinks.hpp"
#include "core/runtime/timings.hpp"
#include "tests/support/http_server.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using namespace std::chrono_literals;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;
using jyr_test::HttpServer;

namespace {

// Makes a backend that talks to the test server. The scheme is set after address_fields, which
// picks one by port, because the server speaks plain http. Building it sends no request, so tests
// can count requests from zero.
std::shared_ptr<s3::S3Fs> fs_for(const HttpServer& server, std::string region = "us-east-1") {
  auto f = s3::S3Fs::address_fields("127.0.0.1", static_cast<std::uint16_t>(server.port()), region);
  f.scheme = "http";
  f.access_key = "AK";
  f.secret_key = "SK";
  f.client = http::build_client(5s).value();
  return std::make_shared<s3::S3Fs>(std::move(f));
}

// Builds one page of a listing. Texts go in without escaping, so a case can pass a character
// reference inside a key, and sizes are strings so that a case can send "+12" or "-3". `tail`
// lands before the closing tag, which is where the continuation fields belong.
std::string listing(const std::string& prefix, const std::vector<std::string>& prefixes,
                    const std::vector<std::pair<std::string, std::string>>& keys, const std::string& tail = "") {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  body += "<Name>b</Name><Prefix>" + prefix + "</Prefix>";
  for (const auto& [k, size] : keys)
    body += "<Contents><Key>" + k + "</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>" + size +
            "</Size></Contents>";
  for (const auto& p : prefixes) body += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  body += tail + "</ListBucketResult>";
  return body;
}

// Keeps the order of the entries, so comparing the names also checks the sorting.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Yields `total` bytes of a pattern; can cancel a token once `cancel_at` bytes were read, and can
// claim a size it does not have.
class SourceReader : public ByteReader {
 public:
  explicit SourceReader(std::uint64_t total) : total_(total) {}
  // The token is cancelled at the start of a read, judged by the bytes that earlier reads gave.
  // This read still delivers its data, so the caller has to notice the token itself. At the end of
  // the data it returns 0.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (token && pos_ >= cancel_at) token->cancel();
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total_ - pos_));
    // The value depends on the position in the whole stream, not in this buffer, so the content is
    // the same whatever buffer sizes the caller uses.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((pos_ + i) % 253);
    pos_ += n;
    return n;
  }
  // Without a claim this is what is left to read, so it shrinks with each read.
  std::optional<std::uint64_t> size_hint() const override {
    return claimed ? claimed : std::optional<std::uint64_t>(total_ - pos_);
  }
  std::optional<std::uint64_t> claimed;
  // Not owned, so the token must outlive the reader. With null, nothing is ever cancelled.
  const runtime::CancelToken* token = nullptr;
  // The default is a position no test source reaches, so a token alone does not trigger a cancel.
  std::uint64_t cancel_at = UINT64_MAX;

 private:
  std::uint64_t total_, pos_ = 0;
};

// The key "dir/" is the folder's own marker and "dir/sub/x" lies one level deeper, so neither
// becomes an entry. Common prefixes come first, as folders, even though the reply holds them after
// the keys.
TEST(S3Listing, AFolderListsCommonPrefixesThenFilesAndSkipsMarkersAndDeeperKeys) {
  HttpServer server([](const HttpExchange&) {
    return HttpReply::xml(200, listing("dir/", {"dir/sub/"},
                                       {{"dir/", "0"}, {"dir/a.txt", "+12"}, {"dir/sub/x", "5"}, {"dir/.hidden", "-3"}}));
  });
  auto fs = fs_for(server);
  auto entries = fs->list("/b/dir");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(names_of(*entries), (std::vector<std::string>{"sub", "a.txt", ".hidden"}));
  EXPECT_EQ((*entries)[0].path, "/b/dir/sub");
  EXPECT_EQ((*entries)[0].kind, EntryKind::Dir);
  EXPECT_EQ((*entries)[1].path, "/b/dir/a.txt");
  // The size text "+12" reads as 12, while "-3", checked below, falls back to 0.
  EXPECT_EQ((*entries)[1].size, 12u);
  // This is 2009-10-12 17:50:30 UTC in seconds since 1970; the milliseconds are dropped.
  EXPECT_EQ((*entries)[1].modified, 1255369830);
  EXPECT_TRUE((*entries)[2].hidden);
  EXPECT_EQ((*entries)[2].size, 0u);
  auto req = server.requests().at(0);
  // The prefix ends in an encoded slash, so a neighbour such as "dirty" cannot match. The
  // parameters stand in order of their names.
  EXPECT_EQ(req.target, "/b?delimiter=%2F&list-type=2&prefix=dir%2F");
}

TEST(S3Listing, NamesThatCouldLeaveTheFolderAreDropped) {
  HttpServer server([](const HttpExchange&) {
    // The control characters are written as references because an XML parser turns a bare carriage
    // return into a line feed, and the case would then never see a carriage return.
    return HttpReply::xml(200, listing("d/", {"d/../", "d/./"},
                                       {{"d/ok", "1"}, {"d/..", "1"}, {"d/a\\b", "1"}, {"d/cr&#13;lf", "1"},
                                        {"d/nl&#10;x", "1"}}));
  });
  auto entries = fs_for(server)->list("/b/d");
  ASSERT_TRUE(entries);
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"ok"}));
}

// The server picks the page by the token it gets back. The third page says "True" with a capital
// letter and still offers the token t3; only the exact text "true" asks for more, so the listing
// ends after three requests.
TEST(S3Listing, FollowsContinuationTokensUntilIsTruncatedIsNotExactlyTrue) {
  HttpServer server([](const HttpExchange& ex) {
    // The token "t/2" has to come back encoded as "t%2F2"; unencoded it would match neither
    // branch, and the first page would be served again.
    if (ex.target.find("continuation-token=t%2F2") != std::string::npos)
      return HttpReply::xml(200, listing("", {}, {{"three", "3"}},
                                         "<IsTruncated>True</IsTruncated><NextContinuationToken>t3</NextContinuationToken>"));
    if (ex.target.find("continuation-token=t1") != std::string::npos)
      return HttpReply::xml(200, listing("", {}, {{"two", "2"}},
                                         "<IsTruncated>true</IsTruncated><NextContinuationToken>t/2</NextContinuationToken>"));
    return HttpReply::xml(200, listing("", {"top/"}, {{"one", "1"}},
                                       "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"));
  });
  auto entries = fs_for(server)->list("/b");
  ASSERT_TRUE(entries);
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"top", "one", "two", "three"}));
  EXPECT_EQ(server.requests().size(), 3u);
  // The first request carries no token, and for the top of a bucket the prefix is sent empty.
  EXPECT_EQ(server.requests()[0].target, "/b?delimiter=%2F&list-type=2&prefix=");
}

TEST(S3Listing, AListingCutShortIsAnErrorNotAShortListing) {
  HttpServer server([](const HttpExchange&) {
    std::string whole = listing("", {}, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // The cut falls inside the third entry. The HTTP reply is complete in itself, so only the
    // missing closing tags show that something is lost, and a and b must not be returned as if
    // they were everything.
    return HttpReply::xml(200, whole.substr(0, whole.find("<Key>c")));
  });
  auto entries = fs_for(server)->list("/b");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), CoreError::protocol("the storage service sent a listing that cannot be read"));
}

// The first page was good, but its entries are dropped: a caller that took them for the whole
// folder could act on a wrong picture of it.
TEST(S3Listing, ALaterPageThatFailsFailsTheWholeListing) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.target.find("continuation-token") != std::string::npos) {
      return HttpReply::xml(503, "<Error><Code>SlowDown</Code><Message>Reduce your rate.</Message></Error>");
    }
    return HttpReply::xml(200, listing("", {}, {{"a", "1"}},
                                       "<IsTruncated>true</IsTruncated><NextContinuationToken>n</NextContinuationToken>"));
  });
  auto entries = fs_for(server)->list("/b");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), CoreError::connection("storage service error 503: Reduce your rate."));
}

// The middle bucket has no name, so no path could be made for it, and it is left out without
// failing the rest.
TEST(S3Listing, TheRootListsBucketsAndSkipsABucketWithoutName) {
  HttpServer server([](const HttpExchange&) {
    return HttpReply::xml(200,
                          "<ListAllMyBucketsResult><Buckets><Bucket><Name>one</Name><CreationDate>2009-10-12T17:50:30.000Z"
                          "</CreationDate></Bucket><Bucket><CreationDate>x</CreationDate></Bucket><Bucket><Name>.two</Name>"
                          "</Bucket></Buckets></ListAllMyBucketsResult>");
  });
  auto entries = fs_for(server)->list("/");
  ASSERT_TRUE(entries);
  ASSERT_EQ(names_of(*entries), (std::vector<std::string>{"one", ".two"}));
  EXPECT_EQ((*entries)[0].path, "/one");
  EXPECT_EQ((*entries)[0].modified, 1255369830);
  // A leading dot hides a file in a folder but not a bucket.
  EXPECT_FALSE((*entries)[1].hidden);
  EXPECT_EQ(server.requests()[0].target, "/");
}

TEST(S3Errors, ARedirectSaysWhereItPointsAndAnOverloadKeepsTheServicesWords) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.path() == "/b/moved") {
      auto r = HttpReply::xml(307, "<Error><Code>TemporaryRedirect</Code><Message>Go elsewhere.</Message></Error>");
      // The location appears in the error text so that a user can see where the server points.
      r.headers.emplace_back("Location", "http://elsewhere/b/moved");
      return r;
    }
    return HttpReply::xml(503, "<Error><Code>SlowDown</Code><Message>Slow down.</Message></Error>");
  });
  auto fs = fs_for(server);
  EXPECT_EQ(fs->remove_file("/b/moved").error(),
            CoreError::protocol("/b/moved: the server redirects to http://elsewhere/b/moved (HTTP 307); redirects are "
                                "not followed"));
  EXPECT_EQ(fs->remove_file("/b/busy").error(), CoreError::connection("storage service error 503: Slow down."));
  // Two calls made two requests: the redirect was not followed, and the 503 was not tried again.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(S3Stat, FileFolderBucketAndMissing) {
  // Each stat asked alone: no listing of a folder answers for the next.
  runtime::Timings t = runtime::timings();
  t.listing_fresh = 0ms;
  runtime::ScopedTimings timings(t);
  // An object answers HEAD directly. For any other path inside the bucket HEAD gives 404, and stat
  // then asks for a listing below "path/" to learn whether it is a folder.
  HttpServer server([](const HttpExchange& ex) {
    if (ex.method == "HEAD" && ex.path() == "/b/file.txt") {
      auto r = HttpReply::empty(200);
      r.headers.emplace_back("Content-Length", "1234");
      r.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
      return r;
    }
    if (ex.method == "HEAD" && ex.path() == "/b") return HttpReply::empty(200);
    if (ex.method == "HEAD") return HttpReply::empty(404);
    if (ex.target.find("prefix=dir%2F") != std::string::npos)
      return HttpReply::xml(200, listing("dir/", {}, {{"dir/x", "1"}}));
    if (ex.target.find("prefix=sub%2F") != std::string::npos) return HttpReply::xml(200, listing("sub/", {"sub/y/"}, {}));
    return HttpReply::xml(200, listing("nothing/", {}, {}));
  });
  auto fs = fs_for(server);
  auto root = fs->stat("/");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->name, "/");
  // The root exists without asking, so no request may have gone out by now.
  EXPECT_TRUE(server.requests().empty());

  auto file = fs->stat("/b/file.txt");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->kind, EntryKind::File);
  EXPECT_EQ((*file)->size, 1234u);
  // The Last-Modified date as seconds since 1970.
  EXPECT_EQ((*file)->modified, 784111777);

  auto bucket = fs->stat("/b");
  ASSERT_TRUE(bucket && *bucket);
  EXPECT_EQ((*bucket)->kind, EntryKind::Dir);
  EXPECT_EQ(fs->stat("/missing-bucket").value(), std::nullopt);

  auto dir = fs->stat("/b/dir");
  ASSERT_TRUE(dir && *dir);
  EXPECT_EQ((*dir)->kind, EntryKind::Dir);
  // One key is enough to show that something lies below the prefix, so no full page is asked for.
  EXPECT_NE(server.requests().back().target.find("max-keys=1"), std::string::npos);
  // This folder holds no direct keys, only the deeper prefix "sub/y/", and that alone makes it
  // exist.
  auto sub = fs->stat("/b/sub");
  ASSERT_TRUE(sub && *sub);
  // HEAD gives 404 and the listing is empty, so the path is missing; that is an empty optional and
  // not an error.
  EXPECT_EQ(fs->stat("/b/nothing").value(), std::nullopt);
}

TEST(S3Objects, MkdirPutsAMarkerAndABucketBodyOnlyWhereTheRegionNeedsIt) {
  HttpServer server([](const HttpExchange&) { return HttpReply::empty(200); });
  auto fs = fs_for(server);
  ASSERT_TRUE(fs->mkdir("/b/dir/"));
  ASSERT_TRUE(fs->mkdir("/newbucket"));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  // A folder is stored as an empty object whose key ends in a slash. Without the slash it would be
  // a file named "dir".
  EXPECT_EQ(got[0].target, "/b/dir/");
  EXPECT_EQ(got[0].header("content-length"), "0");
  EXPECT_EQ(got[1].target, "/newbucket");
  // The region here is us-east-1, where a bucket is created with an empty body.
  EXPECT_EQ(got[1].body, "");

  auto f = s3::S3Fs::address_fields("s3.amazonaws.com", 443, "eu-west-1");
  // With the Amazon host on its standard port the bucket goes into the host name. The host field
  // itself stays without it, and port 8443 on the same host does not switch this on.
  EXPECT_TRUE(f.virtual_host);
  EXPECT_EQ(f.host, "s3.amazonaws.com");
  EXPECT_FALSE(s3::S3Fs::address_fields("s3.amazonaws.com", 8443, {}).virtual_host);
}

// A folder may exist only because keys lie below it, with no marker object of its own, so a 404
// for the marker counts as removed. The same 404 for a file is an error.
TEST(S3Objects, RemoveDirOfAFolderWithoutMarkerSucceeds) {
  HttpServer server([](const HttpExchange&) {
    return HttpReply::xml(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
  });
  auto fs = fs_for(server);
  EXPECT_TRUE(fs->remove_dir("/b/dir"));
  EXPECT_EQ(server.requests()[0].target, "/b/dir/");
  EXPECT_EQ(fs->remove_file("/b/f").error(), CoreError::not_found("/b/f"));
}

TEST(S3Objects, AFolderRenameCopiesEverythingBeforeDeletingAndStopsAtAFailedCopy) {
  bool fail_second_copy = false;
  int copies = 0;
  HttpServer server([&](const HttpExchange& ex) {
    // No name exists as an object, so /b/a is handled as a folder and its keys are listed.
    if (ex.method == "HEAD") return HttpReply::empty(404);
    if (ex.method == "GET") return HttpReply::xml(200, listing("a/", {}, {{"a/", "0"}, {"a/1", "1"}, {"a/s/2", "2"}}));
    if (ex.method == "PUT") {
      ++copies;
      if (fail_second_copy && copies == 2)
        return HttpReply::xml(500, "<Error><Code>InternalError</Code><Message>oops</Message></Error>");
      return HttpReply::xml(200, "<CopyObjectResult/>");
    }
    return HttpReply::empty(204);
  });
  auto fs = fs_for(server);
  ASSERT_TRUE(fs->rename("/b/a", "/b/z"));
  std::vector<std::string> seen;
  for (const auto& r : server.requests())
    if (r.method == "PUT" || r.method == "DELETE")
      seen.push_back(r.method + " " + r.path() + (r.header("x-amz-copy-source") ? " <- " + *r.header("x-amz-copy-source") : ""));
  // All copies come before the first delete, so a failure among the copies leaves the source
  // complete. The marker "a/" moves like any other key.
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /b/z/ <- /b/a/", "PUT /b/z/1 <- /b/a/1", "PUT /b/z/s/2 <- /b/a/s/2",
                                            "DELETE /b/a/", "DELETE /b/a/1", "DELETE /b/a/s/2"}));
  EXPECT_EQ(fs->rename("/b", "/c").error(), CoreError::invalid("buckets cannot be renamed"));

  fail_second_copy = true;
  // The first rename already counted three copies; from zero again, the second copy of the next
  // rename is the one that fails.
  copies = 0;
  // Marks where the second rename's requests start, since the first one did send deletes.
  std::size_t before = server.requests().size();
  auto r = fs->rename("/b/a", "/b/y");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Connection));
  auto after = server.requests();
  // Nothing is deleted after the failed copy: the source stays whole, and the copies made so far
  // are left in place.
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_NE(after[i].method, "DELETE");
}

TEST(S3Reads, DownloadFromAnOffsetRefusesAWholeObjectInsteadOfAppendingIt) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.path() == "/b/ranged") {
      auto r = HttpReply::text(206, "tail", "application/octet-stream");
      // Bytes 100 to 103 are the last four of 104, which matches the body "tail".
      r.headers.emplace_back("Content-Range", "bytes 100-103/104");
      return r;
    }
    return HttpReply::text(200, std::string(104, 'x'), "application/octet-stream");
  });
  auto fs = fs_for(server);
  BytesWriter sink;
  auto n = fs->download("/b/ranged", 100, sink, runtime::CancelToken());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // The range has no end, which asks for everything from byte 100 on.
  EXPECT_EQ(server.requests()[0].header("range"), "bytes=100-");
  BytesWriter other;
  // The server ignores the range and sends all 104 bytes with status 200. Added to the 100 bytes
  // the caller already holds, they would spoil the file, so the download has to fail before it
  // writes anything.
  auto whole = fs->download("/b/ignores", 100, other, runtime::CancelToken());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), CoreError::protocol("the server cannot continue from the middle of a file"));
  EXPECT_TRUE(other.bytes().empty());
  ASSERT_TRUE(fs->download("/b/ignores", 0, other, runtime::CancelToken()));
  // From offset 0 no range is sent, so the same 200 reply is the expected one.
  EXPECT_EQ(server.requests().back().header("range"), std::nullopt);
}

TEST(S3Reads, ARangeTheServerIgnoresIsCutFromTheWholeBody) {
  std::string body;
  // Each position has a known letter: bytes 10 to 14 are "klmno", so a cut at the wrong place
  // shows.
  for (int i = 0; i < 5'000'000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  HttpServer server([&](const HttpExchange& ex) {
    if (ex.path() == "/b/past") return HttpReply::xml(416, "<Error><Code>InvalidRange</Code><Message>no</Message></Error>");
    return HttpReply::text(200, body, "application/octet-stream");
  });
  auto fs = fs_for(server);
  auto got = fs->read_range("/b/big", 10, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), body.substr(10, 5));
  // The last byte of an HTTP range is included: offset 10 and length 5 end at 10 + 5 - 1 = 14.
  EXPECT_EQ(server.requests()[0].header("range"), "bytes=10-14");
  // Status 416 means that the range starts past the end; for a reader that is simply no more data.
  EXPECT_TRUE(fs->read_range("/b/past", 1000, 5).value().empty());
  std::size_t count = server.requests().size();
  // A length of 0 cannot be written as a byte range, so it is answered without a request.
  EXPECT_TRUE(fs->read_range("/b/big", 10, 0).value().empty());
  EXPECT_EQ(server.requests().size(), count);
}

// The multipart fake: records parts, answers the create with an id (or not) and the complete as told.
struct MultipartServer {
  bool give_upload_id = true;
  // Parts count from 1, so 0 lets all of them succeed.
  int fail_part = 0;
  HttpReply complete_reply = HttpReply::xml(200, "<CompleteMultipartUploadResult><ETag>\"all\"</ETag></CompleteMultipartUploadResult>");
  // Declared after the fields that `answer` reads, so they exist before the first request and the
  // server goes first on destruction. The handler holds `this`, so the object must stay where it
  // was made.
  HttpServer server{[this](const HttpExchange& ex) { return answer(ex); }};

  // Creating and completing are both POST requests. The create is recognised first by "uploads=",
  // which "uploadId=" does not contain, so the later POST branch sees only completes.
  HttpReply answer(const HttpExchange& ex) {
    if (ex.method == "POST" && ex.target.find("uploads=") != std::string::npos)
      return HttpReply::xml(200, give_upload_id ? "<InitiateMultipartUploadResult><UploadId>up/1</UploadId></InitiateMultipartUploadResult>"
                                                : "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>");
    if (ex.method == "PUT" && ex.target.find("partNumber=") != std::string::npos) {
      // Skips the 11 characters of "partNumber=" and then cuts at the next '&', so
      // "partNumber=2&uploadId=..." leaves "2".
      std::string n = ex.target.substr(ex.target.find("partNumber=") + 11);
      n = n.substr(0, n.find('&'));
      if (std::stoi(n) == fail_part) return HttpReply::xml(500, "<Error><Code>InternalError</Code><Message>disk</Message></Error>");
      auto r = HttpReply::empty(200);
      // The quotes belong to the tag, and the complete request must send them back.
      r.headers.emplace_back("ETag", "\"etag-" + n + "\"");
      return r;
    }
    if (ex.method == "POST") return complete_reply;
    if (ex.method == "DELETE") return HttpReply::empty(204);
    return HttpReply::empty(200);
  }
  // One line per request with method, target and body size, so a test compares the order, the
  // addresses and the amount sent in one go.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target + " " + std::to_string(r.body.size()));
    return out;
  }
};

TEST(S3Upload, FortyMebibytesGoAsThreePartsAndOneCompleteInOrder) {
  MultipartServer m;
  // 40 MiB are 41943040 bytes. At 16 MiB per part that is two full parts of 16777216 and a last
  // one of 8388608.
  SourceReader src(40ull << 20);
  auto n = fs_for(m.server)->upload("/b/big.bin", 0, src, runtime::CancelToken());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 41943040u);
  // The id "up/1" is encoded in each address. The body of the complete has 231 bytes: 51 for the
  // outer tags and 60 for each of three parts.
  EXPECT_EQ(m.methods(), (std::vector<std::string>{
                             "POST /b/big.bin?uploads= 0",
                             "PUT /b/big.bin?partNumber=1&uploadId=up%2F1 16777216",
                             "PUT /b/big.bin?partNumber=2&uploadId=up%2F1 16777216",
                             "PUT /b/big.bin?partNumber=3&uploadId=up%2F1 8388608",
                             "POST /b/big.bin?uploadId=up%2F1 231",
                         }));
  EXPECT_EQ(m.server.requests().back().body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"etag-1\"</ETag></Part><Part><PartNumber>2"
            "</PartNumber><ETag>\"etag-2\"</ETag></Part><Part><PartNumber>3</PartNumber><ETag>\"etag-3\"</ETag></Part>"
            "</CompleteMultipartUpload>");
}

// Below one chunk the data goes in a single PUT; from exactly one chunk on it goes in parts. An
// exact chunk makes one full part and no empty second one, so its complete has 51 + 60 = 111
// bytes.
TEST(S3Upload, SmallAndExactSizesTakeTheRightRoad) {
  MultipartServer m;
  auto fs = fs_for(m.server);
  SourceReader empty(0);
  EXPECT_EQ(fs->upload("/b/e", 0, empty, runtime::CancelToken()).value(), 0u);
  SourceReader below(s3::kChunk - 1);
  EXPECT_EQ(fs->upload("/b/below", 0, below, runtime::CancelToken()).value(), s3::kChunk - 1);
  SourceReader exact(s3::kChunk);
  EXPECT_EQ(fs->upload("/b/exact", 0, exact, runtime::CancelToken()).value(), s3::kChunk);
  EXPECT_EQ(m.methods(), (std::vector<std::string>{
                             "PUT /b/e 0",
                             "PUT /b/below 16777215",
                             "POST /b/exact?uploads= 0",
                             "PUT /b/exact?partNumber=1&uploadId=up%2F1 16777216",
                             "POST /b/exact?uploadId=up%2F1 111",
                         }));
  // An empty file still states its length, as a body of no bytes does not do so by itself.
  EXPECT_EQ(m.server.requests()[0].header("content-length"), "0");
}

TEST(S3Upload, NoUploadIdFailsWithoutAnAbort) {
  MultipartServer m;
  m.give_upload_id = false;
  SourceReader src(s3::kChunk + 10);
  auto n = fs_for(m.server)->upload("/b/x", 0, src, runtime::CancelToken());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), CoreError::protocol("storage service gave no upload id"));
  // An abort is addressed by the upload id, so without one there is nothing to send after the
  // create.
  EXPECT_EQ(m.methods(), (std::vector<std::string>{"POST /b/x?uploads= 0"}));
}

TEST(S3Upload, CancelBetweenPartsAbortsTheUpload) {
  MultipartServer m;
  runtime::CancelToken token;
  SourceReader src(40ull << 20);
  src.token = &token;
  // The token trips on the first read that starts more than one chunk into the source. Part 1 has
  // been read whole by then, and part 2 is not yet sent.
  src.cancel_at = s3::kChunk + 1;
  auto n = fs_for(m.server)->upload("/b/x", 0, src, token);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreError::Kind::Cancelled));
  auto got = m.methods();
  ASSERT_EQ(got.size(), 3u);
  // The requests are the create, part 1 and this abort. It must go out although the token is
  // already cancelled, or the stored part would stay behind at the service.
  EXPECT_EQ(got[2], "DELETE /b/x?uploadId=up%2F1 0");
}

TEST(S3Upload, AFailedPartAbortsTheUpload) {
  MultipartServer m;
  m.fail_part = 2;
  SourceReader src(40ull << 20);
  auto n = fs_for(m.server)->upload("/b/x", 0, src, runtime::CancelToken());
  ASSERT_FALSE(n);
  // The caller gets the error of the failed part, not the outcome of the abort that follows it.
  EXPECT_EQ(n.error(), CoreError::connection("storage service error 500: disk"));
  EXPECT_EQ(m.methods().back(), "DELETE /b/x?uploadId=up%2F1 0");
}

// S3 may answer a complete with status 200 and still report a failure in the body, so the status
// alone does not prove that the object exists. InternalError is shown as 500 even though the reply
// said 200.
TEST(S3Upload, AnErrorDocumentInASuccessfulCompleteFailsAndAbortsTheUpload) {
  MultipartServer m;
  m.complete_reply = HttpReply::xml(200, "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>");
  SourceReader src(s3::kChunk);
  auto n = fs_for(m.server)->upload("/b/x", 0, src, runtime::CancelToken());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), CoreError::connection("storage service error 500: We encountered an internal error."));
  EXPECT_EQ(m.methods().back(), "DELETE /b/x?uploadId=up%2F1 0");
}

TEST(S3Upload, ARefusedCompleteAbortsTheUpload) {
  MultipartServer m;
  m.complete_reply = HttpReply::xml(400, "<Error><Code>InvalidPart</Code><Message>One or more parts could not be found.</Message></Error>");
  SourceReader src(s3::kChunk);
  auto n = fs_for(m.server)->upload("/b/x", 0, src, runtime::CancelToken());
  ASSERT_FALSE(n);
  // A refusal with status 400 becomes a storage error with the path, the code and the message,
  // unlike the 5xx replies, which become connection errors.
  EXPECT_EQ(n.error(), CoreError::storage("/b/x: InvalidPart One or more parts could not be found."));
  EXPECT_EQ(m.methods().back(), "DELETE /b/x?uploadId=up%2F1 0");
}

TEST(S3Upload, AFileNeedingMoreThanTenThousandPartsIsRefusedBeforeAnythingIsSent) {
  MultipartServer m;
  SourceReader src(10);
  // One byte more than the largest number of full parts can hold. The source has only 10 bytes, so
  // the refusal rests on the claimed size alone and comes before the create.
  src.claimed = s3::kMaxParts * s3::kChunk + 1;
  auto n = fs_for(m.server)->upload("/b/huge", 0, src, runtime::CancelToken());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreError::Kind::Invalid)) << n.error().display();
  EXPECT_TRUE(m.server.requests().empty());
  SourceReader fits(10);
  // Exactly the limit is allowed. The claim serves only for this check; the upload then sends the
  // bytes that are really there.
  fits.claimed = s3::kMaxParts * s3::kChunk;
  EXPECT_TRUE(fs_for(m.server)->upload("/b/fits", 0, fits, runtime::CancelToken()));
}

TEST(S3Upload, RefusalsComeBeforeAnyRequest) {
  MultipartServer m;
  auto fs = fs_for(m.server);
  SourceReader src(10);
  // Objects cannot be extended in place, so an offset above 0 is refused instead of replacing the
  // object with its tail.
  EXPECT_EQ(fs->upload("/b/x", 5, src, runtime::CancelToken()).error(),
            CoreError::protocol("object storage cannot continue a partial upload"));
  // "/b" names only a bucket and "/" not even that, so neither leaves a key to store the data
  // under.
  EXPECT_EQ(fs->upload("/b", 0, src, runtime::CancelToken()).error(), CoreError::path("files go inside a bucket"));
  EXPECT_EQ(fs->upload("/", 0, src, runtime::CancelToken()).error(), CoreError::path("files go inside a bucket"));
  EXPECT_TRUE(m.server.requests().empty());
}

TEST(S3Connect, PlainHttpWarnsInTheLog) {
  // Has to exist before connect is called, because the warning is written during that call.
  log::ScopedCapture capture;
  // Port 9000 speaks plain http; whether anything answers there does not matter for the warning.
  (void)s3::S3Fs::connect(" 127.0.0.1/ ", 9000, " ", "AK", "SK", 1s);
  bool warned = false;
  // Looks through all records, since a failing connection may log other lines as well.
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn && r.target == "jyr_core::fs::s3" &&
        r.message == "S3: connection is not encrypted; credentials and data are sent in cleartext")
      warned = true;
  EXPECT_TRUE(warned);
}

// Spaces and a trailing slash around the host are removed. Ports 80 and 9000 mean http. The host
// keeps a port only when it is not the usual one, so 9000 and 8443 stay while 80 and 443 go. A
// missing region becomes us-east-1, and a given one loses its surrounding spaces.
TEST(S3Connect, AddressFieldsFollowThePortAndRegionRules) {
  auto a = s3::S3Fs::address_fields(" store.example/ ", 9000, std::nullopt);
  EXPECT_EQ(a.scheme, "http");
  EXPECT_EQ(a.host, "store.example:9000");
  EXPECT_EQ(a.region, "us-east-1");
  auto b = s3::S3Fs::address_fields("store.example", 80, "  eu-west-1 ");
  EXPECT_EQ(b.scheme, "http");
  EXPECT_EQ(b.host, "store.example");
  EXPECT_EQ(b.region, "eu-west-1");
  EXPECT_EQ(s3::S3Fs::address_fields("store.example", 443, "   ").host, "store.example");
  EXPECT_EQ(s3::S3Fs::address_fields("store.example", 443, {}).scheme, "https");
  EXPECT_EQ(s3::S3Fs::address_fields("store.example", 8443, {}).host, "store.example:8443");
}

}  // namespace
