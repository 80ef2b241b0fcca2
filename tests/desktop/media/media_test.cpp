// Serving media keys: the range rules and caps, the previewable types, the key's decoding, the
// size cache, sessions that are gone, the error answers, the scheme's handler and the command.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/fs/http/http.hpp"
#include "core/log/store.hpp"
#include "desktop/media/http_server.hpp"
#include "desktop/media/media.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/media_calls.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace media = jyr_transfer_lib::media;
using media::MediaResponse;

std::string body_text(const MediaResponse& r) { return std::string(r.body.begin(), r.body.end()); }
std::string header(const MediaResponse& r, const std::string& name) {
  const std::string* v = r.header(name);
  return v ? *v : "<none>";
}


// An open-ended range is cut to 2 MiB and one with a stated end to 16 MiB, so "bytes=0-" of
// 10485760 bytes gives 0 to 2097151, and "bytes=0-40000000" of 50000000 bytes gives 0 to 16777215.
// An end past the file is pulled back to its last byte, and a suffix longer than the file means
// the whole file.
TEST(MediaRanges, TheCasesOfRangeValues) {
  struct Case {
    const char* value;
    std::uint64_t size;
    // First and last byte, both inclusive as in Content-Range; nullopt means that the value is
    // malformed or that no byte of the file matches it.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  // The sizes near 2^64 guard the arithmetic. With size 18446744073709551615 the last index is one
  // less, so a start at that index yields one byte, while a start equal to the size yields
  // nothing. A number that does not fit 64 bits is refused instead of wrapping to a small start.
  const std::vector<Case> cases = {
      {"bytes=0-", 10485760, std::pair<std::uint64_t, std::uint64_t>{0, 2097151}},
      {"bytes=0-40000000", 50000000, std::pair<std::uint64_t, std::uint64_t>{0, 16777215}},
      {"bytes=-500", 1000, std::pair<std::uint64_t, std::uint64_t>{500, 999}},
      {"bytes=-5000", 1000, std::pair<std::uint64_t, std::uint64_t>{0, 999}},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"Bytes=0-5", 1000, std::nullopt},
      {"bytes=0-99,200-299", 1000, std::pair<std::uint64_t, std::uint64_t>{0, 99}},
      {"bytes=+5-9", 1000, std::pair<std::uint64_t, std::uint64_t>{5, 9}},
      {"bytes= 0 - 5", 1000, std::nullopt},
      {"  bytes=3-4  ", 1000, std::pair<std::uint64_t, std::uint64_t>{3, 4}},
      {"bytes=990-5000", 1000, std::pair<std::uint64_t, std::uint64_t>{990, 999}},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=18446744073709551615-", 18446744073709551615ull, std::nullopt},
      {"bytes=18446744073709551614-", 18446744073709551615ull,
       std::pair<std::uint64_t, std::uint64_t>{18446744073709551614ull, 18446744073709551614ull}},
      {"bytes=99999999999999999999-", 1000, std::nullopt},
      // Found by the fuzzer: the 16 MiB cap added to a start near the top of the range wrapped.
      {"bytes=-500", 18446744073709551615ull,
       std::pair<std::uint64_t, std::uint64_t>{18446744073709551115ull, 18446744073709551614ull}},
      {"bytes=1-x", 1000, std::nullopt},
      {"bytes", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media::parse_range(c.value, c.size), c.want) << c.value << " of " << c.size;
}

// The extension is matched without regard to case and is taken from the last path component, which
// is why the dot in "/folder.png/readme" does not count. An empty extension, as in "a.", has no
// type either.
TEST(MediaTypes, ThePreviewableExtensionsAndNoOthers) {
  EXPECT_EQ(media::mime_type("/a/b.MOV"), "video/quicktime");
  EXPECT_EQ(media::mime_type("x.jfif"), "image/jpeg");
  EXPECT_EQ(media::mime_type("song.oga"), "audio/ogg");
  EXPECT_EQ(media::mime_type("pic.svg"), "image/svg+xml");
  EXPECT_EQ(media::mime_type("noext"), std::nullopt);
  EXPECT_EQ(media::mime_type("/folder.png/readme"), std::nullopt);
  EXPECT_EQ(media::mime_type("a.txt"), std::nullopt);
  EXPECT_EQ(media::mime_type("a."), std::nullopt);
}

// Hex digits of either case are decoded and a plus sign stays a plus, not a space. A percent sign
// without two hex digits after it is copied as it stands, also at the very end of the input, where
// the decoder must not read past the string.
TEST(MediaKeys, PercentDecodingLeavesWhatIsNoEscape) {
  EXPECT_EQ(jyr_core::fs::http::percent_decode("%7C%2Fa%2fb"), "|/a/b");
  EXPECT_EQ(jyr_core::fs::http::percent_decode("a+b%zz%4"), "a+b%zz%4");
  EXPECT_EQ(jyr_core::fs::http::percent_decode("%"), "%");
  EXPECT_EQ(jyr_core::fs::http::percent_decode("%41%"), "A%");
}

// An application over a headless host whose state has a session "s1" on a file system in memory.
struct Served : testing::Test {
  jyr_test::TempDir dir{"jyr-media"};
  // Shared between the session and the test, so a test can add files, plant failures and count
  // calls on the same file system that the requests reach.
  std::shared_ptr<jyr_test::MemoryFs> remote = std::make_shared<jyr_test::MemoryFs>();
  std::unique_ptr<jyr_test::TestApp> app;
  // The time the size cache sees; tests move it forward by hand to age entries without sleeping.
  media::SizeCache::Clock::time_point now = media::SizeCache::Clock::now();

  // The session is in the registry before the application is built on the state, and the cache's
  // clock is replaced before the first request, so that stored sizes are stamped with the test's
  // time from the start.
  void SetUp() override {
    auto state = std::make_shared<jyr_transfer_lib::AppState>();
    state->sessions = std::make_shared<jyr_transfer_lib::SessionRegistry>();
    state->sessions->insert("s1", jyr_transfer_lib::Session{"/", std::nullopt, remote});
    app = std::make_unique<jyr_test::TestApp>(state);
    media::register_media(app->app);
    app->app.managed().get<media::SizeCache>()->now = [this] { return now; };
  }
  // Encodes the key as a caller would and asks media::serve directly, without a server or scheme
  // in between. Tests about the encoding itself call media::serve with a raw key instead.
  MediaResponse serve(const std::string& key, std::optional<std::string> range = std::nullopt) {
    return media::serve(app->app, jyr_test::encode_key(key), range);
  }
  // Byte i of the file is 'a' + i % 26, so byte 26 is 'a' again. The path is used in a key with
  // nothing before the bar, which is how a key names a local file.
  std::string local(const std::string& name, std::size_t size) {
    auto p = dir / name;
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p.string();
  }
  // Counts the stat calls recorded since the log was last cleared; each comparison adds 0 or 1.
  int stats() const {
    int n = 0;
    for (const auto& c : remote->calls()) n += c.op == jyr_test::MemoryFs::Op::Stat;
    return n;
  }
};

TEST_F(Served, AnOpenEndedRangeOfALocalFileIsTwoMebibytesWithItsHeadersInOrder) {
  auto path = local("clip.webm", 10485760);
  auto r = serve("|" + path, "bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 2097152u);
  // The whole list is compared, so an added, missing or reordered header fails the test. The end
  // 2097151 is inclusive, hence one less than the length.
  std::vector<std::pair<std::string, std::string>> want = {{"content-type", "video/webm"},
                                                           {"accept-ranges", "bytes"},
                                                           {"content-length", "2097152"},
                                                           {"cache-control", "no-store"},
                                                           {"access-control-allow-origin", "*"},
                                                           {"content-range", "bytes 0-2097151/10485760"}};
  EXPECT_EQ(r.headers, want);
}

// 67108864 bytes is exactly 64 MiB and still served whole; one byte more is refused with 413. The
// cap applies to answers without a range, so a short range of the larger file succeeds.
TEST_F(Served, WholeAnswersStopAtSixtyFourMebibytes) {
  auto exact = local("exact.mp4", 67108864);
  auto r = serve("|" + exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 67108864u);
  EXPECT_EQ(r.header("content-range"), nullptr);
  auto over = local("over.mp4", 67108865);
  r = serve("|" + over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(body_text(r), "file is too large to preview whole");
  EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
  // A range of it is still answered.
  EXPECT_EQ(serve("|" + over, "bytes=-10").status, 206);
}

TEST_F(Served, AnEmptyFileIsWholeWithoutRangeAndUnsatisfiableWithOne) {
  auto path = local("empty.png", 0);
  auto r = serve("|" + path);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(header(r, "content-length"), "0");
  r = serve("|" + path, "bytes=0-");
  EXPECT_EQ(r.status, 416);
  std::vector<std::pair<std::string, std::string>> want = {{"content-range", "bytes */0"},
                                                           {"access-control-allow-origin", "*"}};
  EXPECT_EQ(r.headers, want);
}

TEST_F(Served, TheFailuresOfAKeyAnswerTheirStatusAndText) {
  remote->add_file("/pics/a.png", "png bytes");
  struct Case {
    std::string key;
    int status;
    std::string body;
  };
  // The key with a NUL byte is built with its length, 16, because construction from a plain
  // literal would stop at the NUL and test "s1|/pics/a" instead.
  const std::vector<Case> cases = {
      {"no bar at all.png", 400, "bad address"},
      {"s1|/pics/readme", 415, "not a previewable file"},
      {"gone|/pics/a.png", 410, "this session is no longer connected"},
      {"s1|/pics/missing.png", 404, "file not found"},
      {std::string("s1|/pics/a\0b.png", 16), 400, "invalid path: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = serve(c.key);
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(body_text(r), c.body) << c.key;
    // Error answers need this header too, or a page of another origin could not read their status
    // and text.
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
  }
  // Bytes that are no UTF-8 after decoding.
  EXPECT_EQ(media::serve(app->app, "%7C%2Fa%FF.png", std::nullopt).status, 400);
  // A path without a type is refused before any session lookup or stat.
  remote->clear_calls();
  // This key has two faults, an unknown session and no type; 415 rather than 410 shows which check
  // comes first.
  EXPECT_EQ(serve("gone|/x").status, 415);
  EXPECT_EQ(remote->calls().size(), 0u);
  // A failing stat and a failing read are the backend's error texts.
  remote->fail_on(jyr_test::MemoryFs::Op::Stat, "/pics/a.png", jyr_core::CoreError::connection("reset"), 1);
  // No earlier request has stored the size of this file, so the stat is really made and its
  // failure is seen. Since that failure is not cached either, the next request stats again and
  // gets as far as the failing read.
  auto r = serve("s1|/pics/a.png");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body_text(r), "connection error: reset");
  remote->fail_on(jyr_test::MemoryFs::Op::ReadRange, "/pics/a.png", jyr_core::CoreError::connection("gone"), 1);
  r = serve("s1|/pics/a.png", "bytes=0-3");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body_text(r), "connection error: gone");
}

TEST_F(Served, ASessionPathIsNormalisedAndTheBarMayTravelEncoded) {
  remote->add_file("/pics/a.png", "0123456789");
  // The path decodes to "/pics/../pics/./a.png" and is normalised to "/pics/a.png". Bytes 2 to 4
  // inclusive of "0123456789" are "234".
  auto r = media::serve(app->app, "s1%7C%2Fpics%2F..%2Fpics%2F.%2Fa.png", std::string("bytes=2-4"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(body_text(r), "234");
  EXPECT_EQ(header(r, "content-range"), "bytes 2-4/10");
  r = media::serve(app->app, "s1|/pics/a.png", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_text(r), "0123456789");
}

TEST_F(Served, RepeatedRequestsWithinTwentyNineSecondsStatOnce) {
  remote->add_file("/v.mp4", std::string(5000, 'v'));
  EXPECT_EQ(serve("s1|/v.mp4", "bytes=0-9").status, 206);
  // The entry is now 29.9 s old and still counts. The range differs from the first one, yet the
  // size is reused, because it belongs to the file and not to the range.
  now += std::chrono::seconds(29) + std::chrono::milliseconds(900);
  EXPECT_EQ(serve("s1|/v.mp4", "bytes=10-19").status, 206);
  EXPECT_EQ(stats(), 1);
  now += std::chrono::milliseconds(200);  // 30 whole seconds after the first
  EXPECT_EQ(serve("s1|/v.mp4", "bytes=20-29").status, 206);
  EXPECT_EQ(stats(), 2);
  // A failed stat is not cached.
  EXPECT_EQ(serve("s1|/none.mp4").status, 404);
  // Two failing requests add two stats to the earlier two, giving 4; a cached failure would have
  // left the count at 3 and hidden a file that appears later.
  EXPECT_EQ(serve("s1|/none.mp4").status, 404);
  EXPECT_EQ(stats(), 4);
}

TEST_F(Served, TheSizeCacheIsEmptiedPastFiveHundredEntries) {
  for (int i = 0; i < 502; ++i) remote->add_file(fmt::format("/f{}.png", i), "x");
  // Each path is new, so each request stores one more size; repeated paths would not fill the
  // cache.
  for (int i = 0; i < 502; ++i) ASSERT_EQ(serve(fmt::format("s1|/f{}.png", i)).status, 200);
  auto cache = app->app.managed().get<media::SizeCache>();
  std::lock_guard lk(cache->mu);
  EXPECT_EQ(cache->entries.size(), 1u);  // 501 stored, then emptied before the 502nd
}

// The stat claims 100 bytes while the file holds 10. The range 5 to 50 is valid for the claimed
// size, but the read returns 5 bytes, so the last byte reported is 5 + 5 - 1 = 9. The total stays
// the 100 of the stat.
TEST_F(Served, AShortReadEndsTheContentRangeAtTheBytesRead) {
  remote->add_file("/short.mp4", "0123456789");
  remote->report_size("/short.mp4", 100);
  auto r = serve("s1|/short.mp4", "bytes=5-50");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(body_text(r), "56789");
  EXPECT_EQ(header(r, "content-range"), "bytes 5-9/100");
}


TEST_F(Served, TheSchemeTakesTheKeyFromThePathAndIgnoresARangeThatIsNoVisibleText) {
  remote->add_file("/m/song.mp3", "abcdefghij");
  // The answer comes through a promise held by the responder, so this works whether the handler
  // answers at once or later from another thread.
  auto ask = [&](const std::string& uri, std::vector<std::pair<std::string, std::string>> headers) {
    jyr_transfer_lib::platform::SchemeRequest req;
    req.uri = uri;
    req.method = "GET";
    req.headers = std::move(headers);
    auto responder = std::make_shared<jyr_test::SchemeCapture>();
    auto future = responder->answer.get_future();
    media::scheme_request(app->app, req, responder);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  // The doubled slash before the key and the query after it are not part of the key. Bytes 1 and 2
  // of "abcdefghij" are "bc".
  auto r = ask("jyrmedia://localhost//s1%7C%2Fm%2Fsong.mp3?x=1", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "bc");
  EXPECT_EQ(r.content_type, "audio/mpeg");
  // A Range header with a byte that is no visible text answers the whole file.
  r = ask("jyrmedia://localhost/s1%7C%2Fm%2Fsong.mp3", {{"range", "bytes=1-2\x01"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 10u);
  // The 416 answer has no content type.
  r = ask("jyrmedia://localhost/s1%7C%2Fm%2Fsong.mp3", {{"Range", "bytes=50-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.content_type, "");
  EXPECT_EQ(*r.header("content-range"), "bytes */10");
}

TEST_F(Served, TheCommandStartsOneServerWhoseTokenIsSixtyFourHexDigits) {
  // The calls run on threads of their own so that they can overlap while no server is running yet,
  // the moment at which two servers could be started.
  std::vector<std::future<jyr_test::CommandAnswer>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return jyr_test::call_command(app->app, "media_server"); }));
  // Equal addresses collapse in the set, so a size of 1 means that all four callers got the same
  // port and token.
  std::set<std::string> urls;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok) << r.text;
    urls.insert(r.value.get<std::string>());
  }
  ASSERT_EQ(urls.size(), 1u);
  std::string url = *urls.begin();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  std::string token = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(jyr_test::call_command(app->app, "media_server").value, url);
}

// An input shorter than the prefix must be refused without reading past its end, and one equal to
// the prefix counts as a match.
TEST(MediaPrefix, TheTokenIsComparedOverItsWholeLength) {
  EXPECT_TRUE(media::has_prefix_constant_time("/abc/x", "/abc/"));
  EXPECT_FALSE(media::has_prefix_constant_time("/abd/x", "/abc/"));
  EXPECT_FALSE(media::has_prefix_constant_time("/ab", "/abc/"));
  EXPECT_TRUE(media::has_prefix_constant_time("/abc/", "/abc/"));
}

}  // namespace
