#pragma once

// The address rules of the HTTP-based backends' set-up: what S3Fs::connect and WebDavFs::connect
// fill in before they build their HTTP client.
//
//   auto ep = connector::s3_endpoint(" minio.lan/ ", 9000, std::nullopt);
//   // ep.scheme "http", ep.host "minio.lan:9000", ep.region "us-east-1", ep.virtual_host false
//   connector::webdav_base_url("dav.example/files/", 443, true);   // "https://dav.example/files"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jyr_core::connector {

// The AWS S3 service domain: endpoints under it take bucket names in the host name.
inline constexpr std::string_view kAwsS3Domain = "amazonaws.com";

// The host text without surrounding Unicode white space, then without trailing "/" characters.
std::string normalize_host(std::string_view host);

struct S3Endpoint {
  std::string scheme;  // "http" for ports 80 and 9000, else "https"
  std::string host;    // the normalised host, with ":{port}" unless the port is the scheme's default
  std::string region;  // trimmed; "us-east-1" when absent or blank
  bool virtual_host = false;  // the host field ends with "." and the AWS S3 service domain
};
S3Endpoint s3_endpoint(std::string_view host, std::uint16_t port, const std::optional<std::string>& region);

// "{scheme}://{host}" or "{scheme}://{host}:{port}" (the port only when it is not the scheme's
// default), with the normalised host.
std::string webdav_base_url(std::string_view host, std::uint16_t port, bool https);

}  // namespace jyr_core::connector
