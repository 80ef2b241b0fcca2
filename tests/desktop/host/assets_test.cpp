/*
 * Looks up the program's page files by request path, unpacks them and checks the replies. The
 * tests compress short texts with gzip(), place them in a small asset table and pass that to
 * find_asset and serve_asset, or hand damaged data straight to gunzip.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "desktop/platform/assets.hpp"

namespace {

using namespace jyr_transfer_lib::platform;

std::vector<std::uint8_t> gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The spare 64 bytes leave room for header and trailer when a short text hardly shrinks; the
  // unused rest is cut off below.
  std::vector<std::uint8_t> out(text.size() + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Members are initialised in the order they are declared, so index and js must stay above assets,
// which is built from them.
struct Table {
  std::vector<std::uint8_t> index = gzip("<!doctype html><p>hi</p>");
  std::vector<std::uint8_t> js = gzip("export const x = 1;");
  std::vector<Asset> assets{{"index.html", "text/html", "", index}, {"assets/app-1.js", "text/javascript", "", js}};
};

// Query and fragment are cut off before the lookup. ".." is not resolved, so such a path simply
// matches no entry.
TEST(Assets, RootQueryAndLeadingSlashesFindTheFile) {
  Table t;
  EXPECT_EQ(find_asset(t.assets, "/")->path, "index.html");
  EXPECT_EQ(find_asset(t.assets, "")->path, "index.html");
  EXPECT_EQ(find_asset(t.assets, "/assets/app-1.js?v=2#x")->path, "assets/app-1.js");
  EXPECT_EQ(find_asset(t.assets, "/assets/../index.html"), nullptr);
  EXPECT_EQ(find_asset(t.assets, "/missing.js"), nullptr);
}

TEST(Assets, ServedInflatedWithTheContentSecurityPolicy) {
  Table t;
  auto r = serve_asset(t.assets, "GET", "/assets/app-1.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/javascript");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "export const x = 1;");
  const std::string* csp = r.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("script-src 'self'"), std::string::npos);
  EXPECT_NE(csp->find("jyrmedia:"), std::string::npos);
}

TEST(Assets, UnknownPathsAndOtherMethodsAreRefused) {
  Table t;
  EXPECT_EQ(serve_asset(t.assets, "GET", "/nope.css").status, 404);
  EXPECT_EQ(serve_asset(t.assets, "POST", "/").status, 405);
  auto head = serve_asset(t.assets, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(Assets, TruncatedOrDamagedGzipIsNotServedAsAFile) {
  auto whole = gzip("some page text that is long enough to be cut somewhere in the middle");
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + long(whole.size() / 2));
  EXPECT_FALSE(gunzip(cut));
  auto bad = whole;
  // A gzip stream ends in four CRC bytes and four length bytes, so this flips the last CRC byte
  // and leaves the compressed data intact.
  bad[bad.size() - 5] ^= 0xff;  // the CRC
  EXPECT_FALSE(gunzip(bad));
  auto ok = gunzip(whole);
  ASSERT_TRUE(ok);
  std::vector<Asset> table{{"index.html", "text/html", "", cut}};
  // The path is known but its data cannot be unpacked, hence 500 and not 404.
  EXPECT_EQ(serve_asset(table, "GET", "/").status, 500);
}

}  // namespace
