// The WebDAV backend against scripted servers: exact requests, multistatus reading, the status
// table, servers that ignore Range, listings cut short.

#include <gtest/gtest.h>

#include "core/fs/http/http.hpp"
#include "core/fs/webdav/webdav.hpp"
#include "core/log/sinks.hpp"
#include "tests/support/http_server.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using namespace std::chrono_literals;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;
using jyr_test::HttpServer;
using webdav::WebDavFs;

namespace {

// Connects without TLS to the scripted server. Passing an empty user and password gives requests
// with no Authorization header, which the rename test checks.
std::shared_ptr<WebDavFs> dav_for(const HttpServer& server, std::string user = "ann", std::string pass = "pw") {
  auto fs = WebDavFs::connect("127.0.0.1", static_cast<std::uint16_t>(server.port()), false, user, pass, 5s);
  EXPECT_TRUE(fs);
  return *fs;
}

// Builds one record of a listing. An empty length leaves the element out, and the href goes in as
// given, so callers pass it already percent-encoded. The default date is 784111777 in Unix
// seconds, the value the listing test expects.
std::string response(const std::string& href, bool dir, const std::string& length = "",
                     const std::string& modified = "Sun, 06 Nov 1994 08:49:37 GMT") {
  std::string r = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>";
  r += dir ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
  if (!length.empty()) r += "<d:getcontentlength>" + length + "</d:getcontentlength>";
  r += "<d:getlastmodified>" + modified + "</d:getlastmodified></d:prop></d:propstat></d:response>";
  return r;
}

// Declares the d prefix that response() uses; without this wrapper the records would have an
// undeclared namespace prefix.
std::string multistatus(const std::string& inner) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + inner + "</d:multistatus>";
}

TEST(WebDavAddress, BaseUrlLabelAndEncodedUrls) {
  // Outer spaces and the trailing slash go, and a port is dropped when it is the default for the
  // scheme: 443 with TLS, 80 without. Port 443 without TLS therefore stays in the URL.
  EXPECT_EQ(webdav::base_url_for(" dav.example.org/ ", 443, true), "https://dav.example.org");
  EXPECT_EQ(webdav::base_url_for("dav.example.org", 8443, true), "https://dav.example.org:8443");
  EXPECT_EQ(webdav::base_url_for("nas.local", 80, false), "http://nas.local");
  EXPECT_EQ(webdav::base_url_for("nas.local", 443, false), "http://nas.local:443");
  EXPECT_EQ(webdav::base_url_for("host/dav/", 443, true), "https://host/dav");
  WebDavFs a({"https://files.example.org"});
  EXPECT_EQ(a.label(), "davs://files.example.org");
  WebDavFs b({"http://nas.local:8080"});
  EXPECT_EQ(b.label(), "dav://nas.local:8080");
  // The plus sign becomes %2B so that no server can read it as a space, while the slashes between
  // path parts stay as they are.
  EXPECT_EQ(b.url_for("/Reports 2024/a+b.txt"), "http://nas.local:8080/Reports%202024/a%2Bb.txt");
  EXPECT_EQ(b.url_for("docs"), "http://nas.local:8080/docs");
}

TEST(WebDavMultistatus, ReadsRecordsByLocalNameAndKeepsDefaults) {
  // The first record uses a default namespace and has unreadable values: "12a" gives size 0 and
  // the bad date gives no date, yet the record is kept. The second has another prefix, mixed case
  // and properties placed directly under the response, and its "+7" is read as 7.
  auto m = webdav::parse_multistatus(
      "<multistatus xmlns='DAV:'><response><href> /a/b.txt </href><propstat><prop><getcontentlength>12a"
      "</getcontentlength><getlastmodified>not a date</getlastmodified></prop></propstat></response>"
      "<X:Response xmlns:X='DAV:'><X:HREF>/dir/</X:HREF><X:resourcetype><X:Collection/></X:resourcetype>"
      "<X:getcontentlength>+7</X:getcontentlength></X:Response></multistatus>");
  EXPECT_TRUE(m.complete);
  ASSERT_EQ(m.records.size(), 2u);
  EXPECT_EQ(m.records[0], (webdav::Record{std::nullopt, "/a/b.txt", 0, false}));
  EXPECT_EQ(m.records[1], (webdav::Record{std::nullopt, "/dir/", 7, true}));
  // The first record ends at character 264 and the second at 477, so a cut at 300 leaves one whole
  // record. The half-read one is dropped and the result is marked incomplete.
  auto cut = webdav::parse_multistatus(multistatus(response("/x", false, "1") + response("/y", false, "2")).substr(0, 300));
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.records.size(), 1u);
}

// Seven records go in and three come out. The folder's own record is recognised although its href
// is a full URL. The names "..", "a\b" (%5C) and one holding a newline (%0A) are dropped, while a
// name starting with a dot is kept and flagged hidden.
TEST(WebDavList, DropsTheFolderItselfAndUnsafeNamesAndKeepsServerOrder) {
  HttpServer server([](const HttpExchange&) {
    return HttpReply::xml(207, multistatus(response("http://127.0.0.1/photos/", true) +
                                           response("/photos/b.jpg", false, "5") + response("/photos/old/", true, "99") +
                                           response("/photos/..", false, "1") + response("/photos/a%5Cb", false, "1") +
                                           response("/photos/x%0Ay", false, "1") + response("/photos/.hidden", false, "3")));
  });
  auto dav = dav_for(server);
  auto entries = dav->list("/photos/");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].path, "/photos/b.jpg");
  EXPECT_EQ((*entries)[0].size, 5u);
  EXPECT_EQ((*entries)[0].modified, 784111777);
  EXPECT_EQ((*entries)[1].path, "/photos/old");
  EXPECT_EQ((*entries)[1].kind, EntryKind::Dir);
  // The server gave this folder a length of 99, but folders are listed with size 0.
  EXPECT_EQ((*entries)[1].size, 0u);
  EXPECT_TRUE((*entries)[2].hidden);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "PROPFIND");
  EXPECT_EQ(req.target, "/photos/");
  EXPECT_EQ(req.header("depth"), "1");
  EXPECT_EQ(req.header("content-type"), "application/xml; charset=utf-8");
  // The exact length of the PROPFIND body; a change to the requested properties has to be matched
  // here.
  EXPECT_EQ(req.body.size(), 154u);
  EXPECT_EQ(req.header("authorization"), http::basic_auth("ann", "pw"));
}

TEST(WebDavList, TheRootDropsItsOwnRecord) {
  HttpServer server([](const HttpExchange&) {
    // Both spellings of the root, the full URL with its port and the bare slash, must be
    // recognised as the listed folder.
    return HttpReply::xml(207, multistatus(response("http://127.0.0.1:80/", true) + response("/", true) +
                                           response("/a", false, "1")));
  });
  auto entries = dav_for(server)->list("/");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "a");
}

TEST(WebDavList, AListingCutShortIsAnErrorNotAShortListing) {
  HttpServer server([](const HttpExchange&) {
    std::string whole = multistatus(response("/d/", true) + response("/d/a", false, "1") + response("/d/b", false, "1"));
    // The text stops inside the third record's href. The records before it are whole, but
    // returning them would make /d/b look deleted, so the whole listing fails.
    return HttpReply::xml(207, whole.substr(0, whole.find("/d/b")));
  });
  auto dav = dav_for(server);
  auto entries = dav->list("/d");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), CoreError::protocol("the server sent a folder listing that cannot be read"));
}

// 401, 507 and 503 give messages without the path, since they concern the login or the server as a
// whole. 409 becomes not found because it is the parent folder that is missing, and a status with
// no case of its own, such as 302, becomes a storage error that shows the number.
TEST(WebDavStatus, TheTableOfStatuses) {
  EXPECT_EQ(webdav::map_status(401, "/p"), CoreError::auth("the server rejected the user name or password"));
  EXPECT_EQ(webdav::map_status(403, "/p"), CoreError::permission("/p"));
  EXPECT_EQ(webdav::map_status(404, "/p"), CoreError::not_found("/p"));
  EXPECT_EQ(webdav::map_status(410, "/p"), CoreError::not_found("/p"));
  EXPECT_EQ(webdav::map_status(405, "/p"), CoreError::storage("/p: not allowed here (does it already exist?)"));
  EXPECT_EQ(webdav::map_status(409, "/p"), CoreError::not_found("/p: the folder it goes in does not exist"));
  EXPECT_EQ(webdav::map_status(412, "/p"), CoreError::storage("/p: already exists"));
  EXPECT_EQ(webdav::map_status(507, "/p"), CoreError::storage("the server is out of space"));
  EXPECT_EQ(webdav::map_status(503, "/p"), CoreError::connection("server error 503"));
  EXPECT_EQ(webdav::map_status(302, "/p"), CoreError::storage("/p: HTTP 302"));
}

TEST(WebDavHome, PassesOnlyLoginTlsAndConnectionErrors) {
  // The handler captures this by reference, so each assignment below changes what the same server
  // answers next.
  int status = 403;
  HttpServer server([&](const HttpExchange&) { return HttpReply::empty(status); });
  auto dav = dav_for(server);
  // A 403 on the root still gives "/" as home, so an account barred from the root isn't stopped
  // here.
  EXPECT_EQ(dav->home().value(), "/");
  status = 401;
  EXPECT_TRUE(dav->home().error().is(CoreError::Kind::Auth));
  status = 502;
  EXPECT_TRUE(dav->home().error().is(CoreError::Kind::Connection));
  EXPECT_EQ(server.requests().back().header("depth"), "0");
}

TEST(WebDavStat, MissingIsNoErrorButALoginFailureIs) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.path() == "/gone") return HttpReply::empty(404);
    if (ex.path() == "/locked") return HttpReply::empty(401);
    // The href differs from the requested path on purpose: stat must report the path it was asked
    // for, not the one the server names.
    return HttpReply::xml(207, multistatus(response("/other/name/", true)));
  });
  auto dav = dav_for(server);
  EXPECT_EQ(dav->stat("/gone").value(), std::nullopt);
  EXPECT_TRUE(dav->stat("/locked").error().is(CoreError::Kind::Auth));
  auto st = dav->stat("/asked/for");
  // Two layers are checked: the outer result says the call worked, the inner optional says the
  // entry exists.
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->path, "/asked/for");
  EXPECT_EQ((*st)->name, "for");
  EXPECT_EQ((*st)->kind, EntryKind::Dir);
}

TEST(WebDavRequests, RenameNeverOverwritesAndFoldersEndInASlash) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.method == "MOVE") return HttpReply::empty(412);
    return HttpReply::empty(201);
  });
  auto dav = dav_for(server, "", "");
  auto moved = dav->rename("/a b", "/c");
  // The error names the source path, although what already exists is the destination.
  EXPECT_EQ(moved.error(), CoreError::storage("/a b: already exists"));
  // Two trailing slashes are reduced to the single one expected in the request target.
  ASSERT_TRUE(dav->remove_dir("/dir//"));
  ASSERT_TRUE(dav->mkdir("/new"));
  auto got = server.requests();
  EXPECT_EQ(got[0].target, "/a%20b");
  // Destination is a full URL, not a bare path, and "F" in Overwrite makes the server answer 412
  // when the target exists.
  EXPECT_EQ(got[0].header("destination"), server.url("/c"));
  EXPECT_EQ(got[0].header("overwrite"), "F");
  EXPECT_EQ(got[0].header("authorization"), std::nullopt);
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].target, "/dir/");
  EXPECT_EQ(got[2].method, "MKCOL");
}

TEST(WebDavReads, ResumeNeedsPartialContentAndIgnoredRangesAreCut) {
  std::string file(5'000'000, 'x');
  // Repeating the alphabet makes the content depend on the position, so a slice taken from a
  // slightly wrong offset fails the comparison.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  HttpServer server([&](const HttpExchange& ex) {
    if (ex.path() == "/partial") return HttpReply::text(206, file.substr(1000), "application/octet-stream");
    return HttpReply::text(200, ex.path() == "/small" ? file.substr(0, 50) : file, "application/octet-stream");
  });
  auto dav = dav_for(server);
  BytesWriter sink;
  // The server answers 200 with the whole file. Writing that at offset 1000 would corrupt the
  // result, so download refuses it instead of skipping ahead.
  auto refused = dav->download("/whole", 1000, sink, runtime::CancelToken());
  EXPECT_EQ(refused.error(), CoreError::protocol("the server cannot continue from the middle of a file"));
  auto resumed = dav->download("/partial", 1000, sink, runtime::CancelToken());
  ASSERT_TRUE(resumed);
  // The count covers this call's bytes, 4999000, and leaves out the 1000 already held.
  EXPECT_EQ(*resumed, file.size() - 1000);
  // The server ignores the range and sends all 50 bytes. Skipping 10 leaves 40, fewer than the 100
  // asked for, and that short result is no error.
  auto small = dav->read_range("/small", 10, 100);
  ASSERT_TRUE(small);
  EXPECT_EQ(std::string(small->begin(), small->end()), file.substr(10, 40));
  auto big = dav->read_range("/big", 4'000'000, 3);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::string(big->begin(), big->end()), file.substr(4'000'000, 3));
  // The end of an HTTP range is inclusive: 3 bytes from 4000000 end at 4000002.
  EXPECT_EQ(server.requests().back().header("range"), "bytes=4000000-4000002");
}

TEST(WebDavUpload, AnOffsetIsRefusedBeforeAnythingIsSent) {
  HttpServer server([](const HttpExchange&) { return HttpReply::empty(201); });
  auto dav = dav_for(server);
  std::string data = "hello";
  SpanReader src(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(dav->upload("/f", 5, src, runtime::CancelToken()).error(),
            CoreError::protocol("WebDAV cannot continue a partial upload"));
  EXPECT_TRUE(server.requests().empty());
  // Reuses the same reader, so getting all 5 bytes here also shows that the refused call had read
  // nothing from it.
  EXPECT_EQ(dav->upload("/f", 0, src, runtime::CancelToken()).value(), 5u);
  EXPECT_EQ(server.requests().at(0).body, "hello");
}

TEST(WebDavUpload, TheSourcesFailureWinsOverTheRequests) {
  HttpServer server([](const HttpExchange&) { return HttpReply::empty(201); });
  // Delivers three blocks of 1000 bytes and fails on the fourth call, when part of the body has
  // already been handed over. It assumes a buffer of at least 1000 bytes.
  struct Broken : ByteReader {
    int calls = 0;
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      if (++calls > 3) return fail(CoreError::io(IoKind::Other, "disk read failed"));
      std::fill(buf.begin(), buf.begin() + 1000, 'z');
      return std::size_t{1000};
    }
  } src;
  auto r = dav_for(server)->upload("/f", 0, src, runtime::CancelToken());
  // The server's handler would answer 201, but a source that failed midway must not count as an
  // upload, and the caller needs the real cause.
  EXPECT_EQ(r.error(), CoreError::io(IoKind::Other, "disk read failed"));
}

TEST(WebDavConnect, PlainHttpWarnsAndHttpsDoesNot) {
  // Has to exist before the connects below, or their log records would be missed.
  log::ScopedCapture capture;
  // No scripted server stands behind these names, so connect has to succeed without reaching one.
  ASSERT_TRUE(WebDavFs::connect("nas.local", 80, false, "u", "p", 1s));
  ASSERT_TRUE(WebDavFs::connect("nas.local", 443, true, "u", "p", 1s));
  int warnings = 0;
  std::vector<std::string> infos;
  for (const auto& r : capture.records()) {
    // Skips records that other parts of the program may log, so they can't upset the counts.
    if (r.target != "jyr_core::fs::webdav") continue;
    if (r.level == log::Level::Warn) {
      EXPECT_EQ(r.message, "WebDAV: connection is not encrypted; credentials and data are sent in cleartext");
      ++warnings;
    }
    if (r.level == log::Level::Info) infos.push_back(r.message);
  }
  // Two connects give one warning, from the plain HTTP one; the info lines appear for both, in
  // call order.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(infos, (std::vector<std::string>{"WebDAV: connecting to http://nas.local",
                                             "WebDAV: connecting to https://nas.local"}));
}

}  // namespace
