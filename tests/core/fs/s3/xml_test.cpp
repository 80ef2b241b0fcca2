/*
 * Checks three helpers for storage service replies and paths, all as plain function calls without
 * a network. Reading XML has two stages: xml_blocks cuts out the raw inside of each repeated
 * element, and xml_texts collects decoded text by element name. map_error turns a status and reply
 * body into a CoreError, driven by a table of rows, and split_path divides a path into bucket and
 * key. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/fs/s3/s3.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;

namespace {

using Texts = std::vector<std::string>;

TEST(XmlTexts, CollectsTextsByLocalNameInOrder) {
  // The namespace prefix is ignored, so a:Key and Key both match. References are decoded: &#x41;
  // is hex 65, the letter A, which gives "t&w<oA".
  EXPECT_EQ(s3::xml_texts("<a:R xmlns:a='x'><a:Key>one</a:Key><Key>t&amp;w&lt;o&#x41;</Key></a:R>", "Key"),
            (Texts{"one", "t&w<oA"}));
  // Text inside a nested element counts towards the outer one: a, c and d join to "acd".
  EXPECT_EQ(s3::xml_texts("<R><Key>a<b>c</b>d</Key></R>", "Key"), (Texts{"acd"}));
  // Three elements give two entries, so an empty element does not always add one. The spaces
  // around x are kept.
  EXPECT_EQ(s3::xml_texts("<R><Key/><Key></Key><Key> x </Key></R>", "Key"), (Texts{"", " x "}));
  // CDATA content is not taken as text, yet the element itself still yields an entry.
  EXPECT_EQ(s3::xml_texts("<R><Key><![CDATA[hidden]]></Key></R>", "Key"), (Texts{""}));
  EXPECT_EQ(s3::xml_texts("<R><key>lower</key></R>", "Key"), Texts{});
  // Reading stops at the first error and keeps what it has.
  EXPECT_EQ(s3::xml_texts("<R><Key>a</Key><Key>b</Key><Key>c", "Key"), (Texts{"a", "b"}));
  // Input without any element is an empty result, not a failure the caller has to handle.
  EXPECT_EQ(s3::xml_texts("not xml at all", "Key"), Texts{});
}

// The last Contents has no end tag, as in a reply that was cut short, so its key c must not
// appear. The &amp; stays encoded in a block; decoding it here as well as in xml_texts would
// decode it twice.
TEST(XmlBlocks, CutsRawBlocksAndDropsAnUnclosedOne) {
  std::string body = "<L><Contents><Key>a&amp;</Key></Contents> <Contents><Key>b</Key></Contents><Contents><Key>c";
  EXPECT_EQ(s3::xml_blocks(body, "Contents"), (Texts{"<Key>a&amp;</Key>", "<Key>b</Key>"}));
  // The start tag has to match exactly: one with an attribute is not found.
  EXPECT_EQ(s3::xml_blocks("<Contents attr='1'>x</Contents>", "Contents"), Texts{});
}

// One row: the status and body go into map_error, and the whole error is compared, kind and text
// together. The path is fixed to /b/k.
struct ErrorCase {
  std::uint16_t status;
  std::string body;
  CoreError expected;
};

class MapError : public testing::TestWithParam<ErrorCase> {};

TEST_P(MapError, FirstMatchingRowWins) {
  EXPECT_EQ(s3::map_error(GetParam().status, GetParam().body, "/b/k"), GetParam().expected);
}

// The message goes in unescaped, so it must not hold & or <. The row that needs those writes its
// body by hand.
std::string err(const char* code, const char* message) {
  return fmt::format("<?xml version=\"1.0\"?><Error><Code>{}</Code><Message>{}</Message></Error>", code, message);
}

// A body without a code leaves its place empty, hence the two spaces in "/b/k:  400 Bad Request";
// an empty message falls back to the status line. Two rows pin the precedence: 404 wins over the
// code AccessDenied, while NoSuchUpload means not found even under status 200.
INSTANTIATE_TEST_SUITE_P(
    Rows, MapError,
    testing::Values(
        ErrorCase{400, "<html>bad</html>", CoreError::storage("/b/k:  400 Bad Request")},
        ErrorCase{400, "", CoreError::storage("/b/k:  400 Bad Request")},
        ErrorCase{503, err("SlowDown", "Please reduce your request rate.").c_str(),
                  CoreError::connection("storage service error 503: Please reduce your request rate.")},
        ErrorCase{301, err("PermanentRedirect", "Use the other endpoint.").c_str(),
                  CoreError::storage("/b/k: PermanentRedirect Use the other endpoint.")},
        ErrorCase{307, "", CoreError::storage("/b/k:  307 Temporary Redirect")},
        ErrorCase{403, err("SignatureDoesNotMatch", "nope").c_str(),
                  CoreError::auth("the storage service rejected the access key or secret")},
        ErrorCase{403, err("RequestTimeTooSkewed", "The difference is too large.").c_str(),
                  CoreError::permission("/b/k: The difference is too large.")},
        ErrorCase{403, "", CoreError::permission("/b/k: 403 Forbidden")},
        ErrorCase{404, err("AccessDenied", "x").c_str(), CoreError::not_found("/b/k")},
        ErrorCase{200, err("NoSuchUpload", "x").c_str(), CoreError::not_found("/b/k")},
        ErrorCase{409, err("BucketNotEmpty", "x").c_str(), CoreError::storage("the bucket is not empty")},
        ErrorCase{409, err("BucketAlreadyOwnedByYou", "Yours already.").c_str(),
                  CoreError::storage("bucket name is taken: Yours already.")},
        ErrorCase{599, "", CoreError::connection("storage service error 599: 599 <unknown status code>")},
        ErrorCase{400, "<Error><Code>X</Code><Message>a &amp; &lt;b</Message></Error>", CoreError::storage("/b/k: X a & <b")},
        ErrorCase{400, "<Error><Code>X</Code><Message/></Error>", CoreError::storage("/b/k: X 400 Bad Request")}));

TEST(SplitPath, BucketThenKey) {
  using P = std::pair<std::string, std::string>;
  // Leading slashes are skipped however many there are, but a slash at the end belongs to the key:
  // "//b/a/c/" gives bucket b and key "a/c/".
  EXPECT_EQ(s3::split_path("/"), (P{"", ""}));
  EXPECT_EQ(s3::split_path("/b"), (P{"b", ""}));
  EXPECT_EQ(s3::split_path("//b/a/c/"), (P{"b", "a/c/"}));
}

}  // namespace
