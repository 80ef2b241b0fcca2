// The loopback media server on a real socket: its request heads and their bounds, keep-alive and
// close, HEAD, the token and the method, and a local process that tries to exhaust it (a client
// that sends a byte a second, a thousand idle connections).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

#include "desktop/media/http_server.hpp"
#include "desktop/media/request.hpp"
#include "tests/support/raw_http.hpp"

namespace {

namespace media = jyr_transfer_lib::media;
using jyr_test::RawHttp;
using namespace std::chrono_literals;

const std::string kPrefix = "/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/";

TEST(MediaHeads, LinesAreSplitAndHeadersReadAsTheServerReadsThem) {
  auto r = media::read_head("GET  /t/k?x  HTTP/1.1\r\nRange: bytes=0-\r\nCONNECTION:  Close \r\nx-no-colon\r\nrange: bytes=5-\r\n\r\nGET");
  ASSERT_EQ(r.outcome, media::HeadOutcome::Complete);
  EXPECT_EQ(r.head.method, "GET");
  EXPECT_EQ(r.head.target, "/t/k?x");
  EXPECT_EQ(r.head.range, "bytes=5-");
  EXPECT_TRUE(r.head.close);
  EXPECT_EQ(r.consumed, r.consumed);
  EXPECT_EQ(std::string_view("GET  /t/k?x  HTTP/1.1\r\nRange: bytes=0-\r\nCONNECTION:  Close \r\nx-no-colon\r\nrange: bytes=5-\r\n\r\n").size(), r.consumed);
  EXPECT_EQ(media::read_head("GET / HTTP/1.1\r\nHost: x\r\n").outcome, media::HeadOutcome::NeedMore);
  EXPECT_EQ(media::read_head("GET /\xFF HTTP/1.1\r\n\r\n").outcome, media::HeadOutcome::Drop);
  // A header line of 8192 bytes is read, one of 8193 ends the connection; trailing blanks are no part of it.
  std::string ok_line = "x-long: " + std::string(8192 - 8, 'a');
  EXPECT_EQ(media::read_head("GET / HTTP/1.1\r\n" + ok_line + "   \r\n\r\n").outcome, media::HeadOutcome::Complete);
  EXPECT_EQ(media::read_head("GET / HTTP/1.1\r\n" + ok_line + "b\r\n\r\n").outcome, media::HeadOutcome::Drop);
  // A line that never ends is dropped once it passes its bound, not when the client stops.
  EXPECT_EQ(media::read_head("GET / HTTP/1.1\r\n" + std::string(9000, 'a')).outcome, media::HeadOutcome::Drop);
  EXPECT_EQ(media::read_head(std::string(9000, 'G')).outcome, media::HeadOutcome::Drop);
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "a: b\r\n";
  EXPECT_EQ(media::read_head(many + "\r\n").outcome, media::HeadOutcome::Drop);
}

TEST(MediaHeads, TheResponseHeadWritesEachHeaderThenLengthAndConnection) {
  media::MediaResponse r;
  r.status = 206;
  r.headers = {{"content-type", "video/mp4"}, {"x-bad", "caf\xC3\xA9"}, {"x-tab", "a\tb"}};
  r.body = {1, 2, 3};
  EXPECT_EQ(media::response_head(r, false),
            "HTTP/1.1 206 Partial Content\r\ncontent-type: video/mp4\r\nx-bad: \r\nx-tab: a\tb\r\ncontent-length: 3\r\n"
            "connection: keep-alive\r\n\r\n");
  r.headers = {{"content-length", "3"}};
  EXPECT_EQ(media::response_head(r, true), "HTTP/1.1 206 Partial Content\r\ncontent-length: 3\r\nconnection: close\r\n\r\n");
}

// A server whose handler answers "key=K range=R".
struct Server : testing::Test {
  std::shared_ptr<media::LoopbackServer> server;
  void start(media::ServerLimits limits = {}) {
    auto s = media::LoopbackServer::start(kPrefix, [](const std::string& key, const std::optional<std::string>& range) {
      media::MediaResponse r;
      std::string text = "key=" + key + " range=" + range.value_or("-");
      r.headers = {{"content-type", "text/plain"}};
      r.body.assign(text.begin(), text.end());
      return r;
    }, limits);
    ASSERT_TRUE(s) << s.error();
    server = *s;
  }
  void SetUp() override { start(); }
  std::string get(const std::string& target, const std::string& more = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
  }
  bool wait_connections(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (server->connections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(Server, RequestsOnOneConnectionFollowEachOtherUntilTheClientAsksToClose) {
  RawHttp c(server->port());
  ASSERT_TRUE(c.send(get(kPrefix + "%7Ca.png?ignored=1", "Range: bytes=0-\r\n")));
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "key=%7Ca.png range=bytes=0-");
  EXPECT_EQ(r->header("connection"), "keep-alive");
  // Two requests sent together are answered in order.
  ASSERT_TRUE(c.send(get(kPrefix + "one") + get(kPrefix + "two")));
  EXPECT_EQ(c.response()->body, "key=one range=-");
  EXPECT_EQ(c.response()->body, "key=two range=-");
  // HEAD: the same head, content-length included, no body.
  ASSERT_TRUE(c.send("HEAD " + kPrefix + "h HTTP/1.1\r\n\r\n"));
  auto h = c.response(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("content-length"), "13");
  ASSERT_TRUE(c.send(get(kPrefix + "last", "Connection: CLOSE\r\n")));
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "key=last range=-");  // the HEAD left nothing behind
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Server, AWrongTokenOrMethodIsNotFoundAndTheConnectionStays) {
  RawHttp c(server->port());
  for (const std::string& req : {get("/nottoken/%7Ca.png"), "POST " + kPrefix + "k HTTP/1.1\r\n\r\n",
                                 "get " + kPrefix + "k HTTP/1.1\r\n\r\n",
                                 get("/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdee/k")}) {
    ASSERT_TRUE(c.send(req));
    auto r = c.response();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r->body, "not found");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  }
  ASSERT_TRUE(c.send(get(kPrefix + "still")));
  EXPECT_EQ(c.response()->body, "key=still range=-");
}

TEST_F(Server, AHeaderLineOverTheBoundEndsTheConnectionWithoutAReply) {
  RawHttp ok(server->port());
  ASSERT_TRUE(ok.send(get(kPrefix + "k", "x: " + std::string(8189, 'a') + "\r\n")));
  EXPECT_TRUE(ok.response());
  RawHttp over(server->port());
  // The line is cut off once it passes the bound, before the client has sent all of it.
  ASSERT_TRUE(over.send("GET " + kPrefix + "k HTTP/1.1\r\nx: " + std::string(20000, 'a')));
  EXPECT_TRUE(over.closed_by_server());
  RawHttp bad(server->port());
  ASSERT_TRUE(bad.send("GET " + kPrefix + "k HTTP/1.1\r\nx: \xC3\x28\r\n\r\n"));
  EXPECT_TRUE(bad.closed_by_server());
}

TEST_F(Server, AClientThatSendsAByteASecondIsDroppedWhenItsHeadTakesTooLong) {
  media::ServerLimits limits;
  limits.head_timeout = 1500ms;
  server.reset();
  start(limits);
  RawHttp slow(server->port());
  std::string req = get(kPrefix + "k");
  bool dropped = false;
  for (std::size_t i = 0; i < req.size() - 1 && !dropped; ++i) {
    if (!slow.send(req.substr(i, 1))) dropped = true;
    else if (slow.closed_by_server(1000ms)) dropped = true;
  }
  EXPECT_TRUE(dropped);
  // Others are served meanwhile and after.
  RawHttp other(server->port());
  ASSERT_TRUE(other.send(get(kPrefix + "fine")));
  EXPECT_EQ(other.response()->body, "key=fine range=-");
}

TEST_F(Server, AThousandIdleConnectionsCannotShutOthersOutAndIdleOnesTimeOut) {
  media::ServerLimits limits;
  limits.max_connections = 64;
  limits.idle_timeout = 2000ms;
  server.reset();
  start(limits);
  // The clients and the server share this process's descriptors.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<std::unique_ptr<RawHttp>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawHttp>(server->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // A client that asks now is answered; the cap holds.
  RawHttp c(server->port());
  ASSERT_TRUE(c.send(get(kPrefix + "through")));
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "key=through range=-");
  EXPECT_LE(server->connections(), 64u);
  // Idle connections are closed after their time.
  EXPECT_TRUE(wait_connections(0)) << server->connections();
}

TEST_F(Server, AClientThatEndsItsSideAfterARequestIsAnsweredAndOneThatEndsMidwayIsNot) {
  RawHttp c(server->port());
  ASSERT_TRUE(c.send(get(kPrefix + "half")));
  c.end_sending();
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "key=half range=-");
  EXPECT_TRUE(c.closed_by_server());
  RawHttp cut(server->port());
  ASSERT_TRUE(cut.send("GET " + kPrefix + "k HTTP/1.1\r\nHost"));
  cut.end_sending();
  EXPECT_TRUE(cut.closed_by_server());
}

}  // namespace
