// Media of a file on a real OpenSSH server, through the loopback server and the scheme: the range
// cases, the whole-file cap, and a session that has gone.
#include <gtest/gtest.h>

#include <future>

#include "desktop/media/media.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/media_calls.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

namespace media = jyr_transfer_lib::media;

// Steps of 7 through the 26 letters give a, h, o, v, c and so on, and repeat after 26 bytes.
// Neighbouring bytes differ, so a range that starts one byte off is noticed.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}



TEST(MediaOnSshd, RangesOfARemoteVideoThroughTheServerAndTheScheme) {
  jyr_test::SiteSessions sites;
  auto site = sites.open(jyr_test::SiteKind::Sftp);
  ASSERT_TRUE(site) << site.error();
  // 3145745 bytes, more than the 2 MiB an open-ended range may return: "bytes=0-" is cut short,
  // while "bytes=3000000-" reaches the end with 145745 bytes.
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  // The space in the name makes the key depend on its encoding; sent raw, it would split the
  // request line.
  const std::string video = site->fs->join(site->folder, "clip one.webm");
  ASSERT_TRUE(jyr_test::put_file(*site->fs, video, content));
  const std::string key = jyr_test::encode_key(site->session_id + "|" + video);

  auto url = jyr_test::call_command(sites.app(), "media_server");
  ASSERT_TRUE(url.ok) << url.text;
  std::string base = url.value.get<std::string>();
  auto port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
  std::string prefix = base.substr(base.find('/', 17));
  // One connection carries all the requests in turn, so each answer has to be read before the next
  // request is sent, the refused ones included.
  jyr_test::RawHttp c(port);

  struct Case {
    std::string range;
    int status;
    std::uint64_t start;
    std::uint64_t length;
  };
  const std::uint64_t size = content.size();
  // For the 416 cases start and length are not looked at. The first of them starts exactly at the
  // size, one past the last byte.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, 0, 2097152},
      {"bytes=3000000-", 206, 3000000, size - 3000000},
      {"bytes=-100", 206, size - 100, 100},
      {"bytes=10-19", 206, 10, 10},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=5-2", 416, 0, 0},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send("GET " + prefix + "/" + key + " HTTP/1.1\r\nRange: " + k.range + "\r\n\r\n"));
    auto r = c.response();
    ASSERT_TRUE(r) << k.range;
    EXPECT_EQ(r->status, k.status) << k.range;
    if (k.status == 206) {
      EXPECT_EQ(r->body, content.substr(k.start, k.length)) << k.range;
      EXPECT_EQ(r->header("content-range"), fmt::format("bytes {}-{}/{}", k.start, k.start + k.length - 1, size));
      EXPECT_EQ(r->header("content-type"), "video/webm");
    } else {
      EXPECT_EQ(r->header("content-range"), fmt::format("bytes */{}", size));
    }
  }
  // The same through the scheme.
  jyr_transfer_lib::platform::SchemeRequest req;
  // The scheme takes the bare key, without the token that the loopback server wants in its path.
  req.uri = "jyrmedia://localhost/" + key;
  req.headers = {{"Range", "bytes=-100"}};
  auto responder = std::make_shared<jyr_test::SchemeCapture>();
  auto got = responder->answer.get_future();
  media::scheme_request(sites.app(), req, responder);
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = got.get();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), content.substr(size - 100));

  // Over 64 MiB, a whole answer is refused; a range of it is served.
  const std::string big = site->fs->join(site->folder, "big.mp4");
  ASSERT_TRUE(jyr_test::put_file(*site->fs, big, std::string(67108865, 'b')));
  const std::string big_key = jyr_test::encode_key(site->session_id + "|" + big);
  ASSERT_TRUE(c.send("GET " + prefix + "/" + big_key + " HTTP/1.1\r\n\r\n"));
  auto whole = c.response();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 413);
  EXPECT_EQ(whole->body, "file is too large to preview whole");
  // The file has 67108865 bytes, so from offset 67108860 five are left.
  ASSERT_TRUE(c.send("GET " + prefix + "/" + big_key + " HTTP/1.1\r\nRange: bytes=67108860-\r\n\r\n"));
  auto tail = c.response();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body, "bbbbb");

  // A session that has been disconnected is gone, even though the file is there.
  ASSERT_TRUE(jyr_test::call_command(sites.app(), "disconnect", {{"sessionId", site->session_id}}).ok);
  ASSERT_TRUE(c.send("GET " + prefix + "/" + key + " HTTP/1.1\r\nRange: bytes=0-\r\n\r\n"));
  auto gone = c.response();
  ASSERT_TRUE(gone);
  // The same key was served earlier in this test. 410 tells a lost session apart from a missing
  // file, which would be 404.
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(gone->body, "this session is no longer connected");
}

}  // namespace
