/*
 * Checks how the S3 and WebDAV backends turn a typed host, a port and, for S3, a region into an
 * address. Two thin helpers pass their arguments straight to the backends' functions, so the
 * expectations hold the backend rules themselves and no logic of the test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/fs/s3/s3.hpp"
#include "core/fs/webdav/webdav.hpp"

// The address rules the connector relies on for S3 and WebDAV sites, which the backends own.
namespace {

jyr_core::fs::s3::S3Fs::Fields s3_endpoint(std::string_view host, std::uint16_t port,
                                           const std::optional<std::string>& region) {
  return jyr_core::fs::s3::S3Fs::address_fields(host, port, region);
}
using jyr_core::fs::webdav::base_url_for;
std::string webdav_base_url(std::string_view host, std::uint16_t port, bool https) {
  return base_url_for(host, port, https);
}

TEST(S3Endpoint, SchemeHostFieldAndVirtualHosts) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* scheme;
    const char* field;
    bool virtual_host;
  };
  // The scheme follows from the port: 443 and 8443 give https, 80 and 9000 give http, and only 80
  // and 443 vanish from the host field. The amazonaws.com host gets virtual-host addressing on 443
  // but loses it on 8443. The U+3000 case shows that trimming goes beyond ASCII blanks.
  for (auto c : {Case{" minio.lan/", 9000, "http", "minio.lan:9000", false},
                 Case{"minio.lan", 80, "http", "minio.lan", false},
                 Case{"s3.example", 443, "https", "s3.example", false},
                 Case{"s3.example", 8443, "https", "s3.example:8443", false},
                 Case{"s3.eu-west-1.amazonaws.com", 443, "https", "s3.eu-west-1.amazonaws.com", true},
                 Case{"s3.eu-west-1.amazonaws.com", 8443, "https", "s3.eu-west-1.amazonaws.com:8443", false},
                 Case{"\u3000host///", 443, "https", "host", false}}) {
    auto ep = s3_endpoint(c.host, c.port, std::nullopt);
    EXPECT_EQ(ep.scheme, c.scheme) << c.host;
    EXPECT_EQ(ep.host, c.field) << c.host;
    EXPECT_EQ(ep.virtual_host, c.virtual_host) << c.host;
  }
}

TEST(S3Endpoint, RegionIsTrimmedAndDefaults) {
  EXPECT_EQ(s3_endpoint("h", 443, std::nullopt).region, "us-east-1");
  // A region of blanks only counts as none given.
  EXPECT_EQ(s3_endpoint("h", 443, std::string("   ")).region, "us-east-1");
  EXPECT_EQ(s3_endpoint("h", 443, std::string(" eu-west-1 ")).region, "eu-west-1");
}

TEST(WebDavBaseUrl, DefaultPortsAreLeftOutAndPathsStay) {
  EXPECT_EQ(webdav_base_url("dav.lan", 80, false), "http://dav.lan");
  EXPECT_EQ(webdav_base_url("dav.lan", 443, true), "https://dav.lan");
  // The port is dropped only when it is the default of the chosen scheme, so 443 stays with http.
  EXPECT_EQ(webdav_base_url("dav.lan", 443, false), "http://dav.lan:443");
  EXPECT_EQ(webdav_base_url(" cloud.example/remote.php/dav/ ", 443, true), "https://cloud.example/remote.php/dav");
}

}  // namespace
