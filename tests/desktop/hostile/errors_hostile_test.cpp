// What a server did, said as such: a reply header without end and an address of a megabyte are
// no "Out of memory", and a redirect that is not followed is no fault a retry mends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/byte_io.hpp"
#include "tests/support/hostile_http.hpp"

namespace {

using jyr_core::CoreError;
using jyr_test::HttpRule;

// Two limits with two kinds of error. The oversized header is the server's doing and gives a
// protocol error; the oversized address comes from the caller's path and gives invalid input.
TEST(HostileReplies, AnOversizedHeaderOrAddressSaysWhatItIs) {
  jyr_test::HostileS3 s3;
  s3.add_file("data/a.txt", "abc");
  HttpRule long_header;
  long_header.method = "HEAD";
  // Two MiB is far above the 100 KiB named in the message. The rule is for HEAD, the request that
  // stat sends.
  long_header.headers = {{"X-Long", std::string(2 * 1024 * 1024, 'a')}};
  s3.add_rule(long_header);
  auto fs = s3.fs();
  auto header = fs->stat("/b/data/a.txt");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().display(), "protocol error: the server sent a reply header longer than the 100 KiB one may have");
  // The same request would bring the same header again, so a retry is not offered.
  EXPECT_FALSE(header.error().to_command_error().retryable);

  auto key = fs->stat("/b/" + std::string(1024 * 1024, 'k'));
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is(CoreError::Kind::Invalid)) << key.error().display();
  // The length is left open because the address holds more than the key of 1048576 bytes; only the
  // limit of 65536 is fixed.
  EXPECT_THAT(key.error().display(), ::testing::MatchesRegex("invalid input: the address is [0-9]+ bytes long; a "
                                                             "request may have at most 65536"));
}

// The message names the target as the server gave it: "/other" is not completed to a full address.
// Without a Location header the Endpoint in the XML body is used, and without either the message
// says that no address was given.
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
    // A new server for each case, so that the rule of an earlier status cannot answer a later
    // request.
    jyr_test::HostileS3 s3;
    HttpRule redirect{.path = "/b/data/moved.txt", .status = c.status, .headers = c.headers, .body = c.body};
    redirect.headers.emplace_back("Content-Type", "application/xml");
    s3.add_rule(redirect);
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
  // Neither path nor method is set here, only the reply; stat has to report the redirect with the
  // path it was asked for.
  dav.add_rule({.status = 307, .headers = {{"Location", "http://127.0.0.2:1/elsewhere"}}});
  auto st = dav.fs()->stat("/a.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "protocol error: /a.txt: the server redirects to http://127.0.0.2:1/elsewhere (HTTP 307); redirects are not "
            "followed");
}

}  // namespace
