// What a server did, said as such: a reply header without end and an address of a megabyte are
// no "Out of memory", and a redirect that is not followed is no fault a retry mends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/byte_io.hpp"
#include "tests/support/hostile_http.hpp"

namespace {

using jyr_core::CoreError;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;

TEST(HostileReplies, AnOversizedHeaderOrAddressSaysWhatItIs) {
  jyr_test::HostileS3 s3;
  s3.add_file("data/a.txt", "abc");
  s3.set_override([](const HttpExchange& ex) -> std::optional<HttpReply> {
    if (ex.method != "HEAD") return std::nullopt;
    HttpReply r = HttpReply::empty(200);
    r.headers.emplace_back("X-Long", std::string(2 * 1024 * 1024, 'a'));
    return r;
  });
  auto fs = s3.fs();
  auto header = fs->stat("/b/data/a.txt");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().display(), "protocol error: the server sent a reply header longer than the 100 KiB one may have");
  EXPECT_FALSE(header.error().to_command_error().retryable);

  auto key = fs->stat("/b/" + std::string(1024 * 1024, 'k'));
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is(CoreError::Kind::Invalid)) << key.error().display();
  EXPECT_THAT(key.error().display(), ::testing::MatchesRegex("invalid input: the address is [0-9]+ bytes long; a "
                                                             "request may have at most 65536"));
}

TEST(HostileReplies, ARedirectIsNotRetriedAndSaysWhereItPointed) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string where;
  } cases[] = {
      {307, {{"Location", "http://127.0.0.2:1/elsewhere"}}, "", "http://127.0.0.2:1/elsewhere"},
      {302, {{"Location", "/other"}}, "", "/other"},
      {301, {}, "<Error><Code>PermanentRedirect</Code><Endpoint>b.s3.eu-west-1.example</Endpoint></Error>",
       "b.s3.eu-west-1.example"},
      {308, {}, "", "an address it does not give"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    jyr_test::HostileS3 s3;
    s3.set_override([&](const HttpExchange& ex) -> std::optional<HttpReply> {
      if (ex.path() != "/b/data/moved.txt") return std::nullopt;
      HttpReply r = HttpReply::xml(c.status, c.body);
      for (const auto& h : c.headers) r.headers.push_back(h);
      return r;
    });
    jyr_core::fs::BytesWriter sink;
    auto got = s3.fs()->download("/b/data/moved.txt", 0, sink, jyr_core::runtime::CancelToken());
    ASSERT_FALSE(got);
    auto ce = got.error().to_command_error();
    EXPECT_EQ(ce.code, "PROTOCOL_ERROR");
    EXPECT_FALSE(ce.retryable);
    EXPECT_EQ(ce.message, "protocol error: /b/data/moved.txt: the server redirects to " + c.where + " (HTTP " +
                              std::to_string(c.status) + "); redirects are not followed");
  }
  // WebDAV the same way.
  jyr_test::HostileDav dav;
  dav.set_override([](const HttpExchange&) -> std::optional<HttpReply> {
    HttpReply r = HttpReply::empty(307);
    r.headers.emplace_back("Location", "http://127.0.0.2:1/elsewhere");
    return r;
  });
  auto st = dav.fs()->stat("/a.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "protocol error: /a.txt: the server redirects to http://127.0.0.2:1/elsewhere (HTTP 307); redirects are not "
            "followed");
}

}  // namespace
