/*
 * Feeds literal inputs to the HTTP helpers and compares the answers, without opening a connection.
 * Date, href and error cases are rows of small structs: INSTANTIATE_TEST_SUITE_P makes a separate
 * test of a row, and the matching TEST_P body reads it through GetParam(). A new case therefore
 * needs just a new row. The plain TESTs at the end cover answers that need no table.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "core/fs/http/http.hpp"

using namespace jyr_core;
namespace http = jyr_core::fs::http;

namespace {

struct DateCase {
  const char* text;
  // No value means the text must be refused, which keeps a refusal apart from real times before
  // 1970 such as -1.
  std::optional<std::int64_t> seconds;
};

class HttpDate : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  EXPECT_EQ(http::parse_http_date(GetParam().text), GetParam().seconds) << GetParam().text;
}

// Rows naming one moment in different zones share one number: 09:49:37 +0100 is an hour less and
// 03:49:37 EST five hours more, both 08:49:37 GMT. A text without a zone is refused, not taken as
// UTC, and 29 February reads in 2024 but not in 2023.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDate,
    testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                    DateCase{"  Sun, 06 Nov 1994 08:49:37 GMT \t", 784111777},
                    DateCase{"Sun, 06 Nov 1994 09:49:37 +0100", 784111777},
                    DateCase{"Sun, 06 Nov 1994 03:49:37 EST", 784111777},
                    DateCase{"6 Nov 1994 08:49:37 GMT", 784111777},
                    DateCase{"Sun, 06 Nov 94 08:49:37 GMT", 784111777},
                    // A wrong day name fails RFC 2822 but the plain GMT pattern still reads it.
                    DateCase{"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
                    DateCase{"2009-10-12T17:50:30.000Z", 1255369830},
                    DateCase{"2009-10-12t17:50:30Z", 1255369830},
                    DateCase{"2009-10-12 19:50:30+02:00", 1255369830},
                    DateCase{"1969-12-31T23:59:59Z", -1},
                    DateCase{"2024-02-29T00:00:00Z", 1709164800},
                    DateCase{"2023-02-29T00:00:00Z", std::nullopt},
                    DateCase{"2009-10-12T17:50:30", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 08:49:37", std::nullopt},
                    DateCase{"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"   ", std::nullopt},
                    DateCase{"", std::nullopt},
                    DateCase{"yesterday", std::nullopt}));

struct HrefCase {
  const char* href;
  const char* path;
};

class HrefPath : public testing::TestWithParam<HrefCase> {};

// Escapes without two hex digits, %zz and the cut-off %4, stay as written. Decoded bytes that are
// not valid UTF-8 become U+FFFD, so %ff gives ef bf bd. The query is kept and its plus sign does
// not become a space. A URL with a host but no path is the root.
TEST_P(HrefPath, DropsSchemeAndHostAndDecodesPercents) { EXPECT_EQ(http::href_path(GetParam().href), GetParam().path); }

INSTANTIATE_TEST_SUITE_P(Cases, HrefPath,
                         testing::Values(HrefCase{"https://dav.example.net/a%20b/c.txt", "/a b/c.txt"},
                                         HrefCase{"https://dav.example.net", "/"},
                                         HrefCase{"http://h:8080/x/?q=1+2", "/x/?q=1+2"},
                                         HrefCase{"/x/%zz", "/x/%zz"},
                                         HrefCase{"/x/%41", "/x/A"},
                                         HrefCase{"/x/%4", "/x/%4"},
                                         HrefCase{"/x/%c3%bc", "/x/\xc3\xbc"},
                                         HrefCase{"/x/%ff", "/x/\xef\xbf\xbd"},
                                         HrefCase{"", ""}));

struct ClassifyCase {
  int code;
  const char* description;
  CoreError expected;
};

class ClassifyError : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyError, DecidesByTheCodeNotTheText) {
  const auto& c = GetParam();
  EXPECT_EQ(http::classify_error(http::Error{c.code, c.description, {}}), c.expected);
}

// A timeout gets a fixed message in place of curl's text; the other rows keep theirs. For
// CURLE_COULDNT_CONNECT the words still count: "certificate", even in capitals, makes it a TLS
// error.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClassifyError,
    testing::Values(
        ClassifyCase{CURLE_OPERATION_TIMEDOUT, "Connection timed out after 3001 milliseconds",
                     CoreError::connection("the server did not answer in time")},
        ClassifyCase{CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
                     CoreError::tls("SSL certificate problem: unable to get local issuer certificate")},
        ClassifyCase{CURLE_SSL_CONNECT_ERROR, "OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number (TLS alert)",
                     CoreError::tls("OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number (TLS alert)")},
        ClassifyCase{CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1: Connection refused",
                     CoreError::connection("Failed to connect to 127.0.0.1 port 1: Connection refused")},
        ClassifyCase{CURLE_COULDNT_CONNECT, "proxy said: bad CERTIFICATE", CoreError::tls("proxy said: bad CERTIFICATE")},
        // The same words on a failure that is no failure to connect stay a connection error.
        ClassifyCase{CURLE_RECV_ERROR, "certificate revoked mid-stream", CoreError::connection("certificate revoked mid-stream")},
        ClassifyCase{CURLE_PARTIAL_FILE, "transfer closed with 10 bytes remaining to read",
                     CoreError::connection("transfer closed with 10 bytes remaining to read")}));

// curl's code tells just that a callback stopped the transfer; the third member holds the reason.
// It must come back unchanged, or the caller loses the broken pipe kind.
TEST(ClassifyError, ACauseOfTheCallersOwnIsPassedOn) {
  http::Error e{CURLE_ABORTED_BY_CALLBACK, "aborted", CoreError::io(IoKind::BrokenPipe, "source gone")};
  EXPECT_EQ(http::classify_error(e), CoreError::io(IoKind::BrokenPipe, "source gone"));
}

// A code without a known phrase gives no value. Basic credentials are the Base64 of user, colon
// and password, so the colon is encoded even with nothing around it: the lone byte 3a becomes
// Og==.
TEST(HttpHelpers, ReasonPhrasesAndBasicAuth) {
  EXPECT_EQ(http::reason_phrase(400), "Bad Request");
  EXPECT_EQ(http::reason_phrase(207), "Multi-Status");
  EXPECT_EQ(http::reason_phrase(599), std::nullopt);
  EXPECT_EQ(http::basic_auth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(http::basic_auth("", ""), "Basic Og==");
}

}  // namespace
