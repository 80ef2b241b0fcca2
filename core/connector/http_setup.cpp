/*
 * Builds the host and URL text for S3 and WebDAV connections: normalize_host cleans the input,
 * then the port is added only where the scheme does not imply it.
 */
#include "core/connector/http_setup.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace jyr_core::connector {

std::string normalize_host(std::string_view host) {
  // Trimming comes first, or the blank in "nas/ " would hide the slash from the loop below.
  auto h = text::trim_unicode(host);
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return std::string(h);
}

S3Endpoint s3_endpoint(std::string_view host, std::uint16_t port, const std::optional<std::string>& region) {
  S3Endpoint ep;
  auto h = normalize_host(host);
  ep.scheme = (port == 80 || port == 9000) ? "http" : "https";
  // Port 9000 selects http but is not its default, so it stays in ep.host.
  const std::uint16_t default_port = ep.scheme == "http" ? 80 : 443;
  ep.host = port == default_port ? h : fmt::format("{}:{}", h, port);
  ep.virtual_host = ep.host.ends_with(fmt::format(".{}", kAwsS3Domain));
  auto r = region ? text::trim_unicode(*region) : std::string_view();
  ep.region = r.empty() ? "us-east-1" : std::string(r);
  return ep;
}

std::string webdav_base_url(std::string_view host, std::uint16_t port, bool https) {
  const char* scheme = https ? "https" : "http";
  const std::uint16_t default_port = https ? 443 : 80;
  auto h = normalize_host(host);
  if (port == default_port) return fmt::format("{}://{}", scheme, h);
  return fmt::format("{}://{}:{}", scheme, h, port);
}

}  // namespace jyr_core::connector
