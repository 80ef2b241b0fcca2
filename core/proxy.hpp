#pragma once

// Tunnels through a site's proxy: SOCKS5 (RFC 1928, with the user name and password login of
// RFC 1929) or HTTP CONNECT. The stream that comes back is positioned right after the proxy's
// reply, ready for the protocol that runs inside the tunnel (SSH, FTP control or data).
//
//   proxy::ProxyParams p{.host = "proxy.lan", .port = 1080, .kind = ProxyKind::Socks5,
//                        .username = "me", .password = "secret"};
//   auto s = proxy::connect_via_proxy(p, "sftp.example.com", 22, connect_timeout, token);
//   if (!s) return fail(s.error());              // pass the error on unchanged
//   int fd = (*s)->native_handle();              // e.g. for SSH_OPTIONS_FD
//
// The whole exchange (TCP connect to the proxy included) runs under `timeout`, the caller's
// connect deadline: a proxy that never answers ends with an Io error of kind TimedOut, and a
// cancel with CoreError::cancelled(). The returned stream has no deadline or time-out set and
// TCP no-delay on.
//
// Failures (Connection texts are "proxy: {}"): "cannot reach {host}:{port}: {why}", "not a SOCKS5
// proxy", "user name or password too long", "host name too long", "{reply text} ({host}:{port})",
// "unexpected reply", "invalid host name", "closed the connection", "reply too long", "refused the
// connection: {status line}"; Auth "the proxy needs a login it was not given", "the proxy
// rejected the user name or password", "the proxy needs a valid user name and password"; Io for a
// SOCKS5 read or write failure and for an HTTP request that cannot be written.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/net/tcp.hpp"
#include "core/records/profile.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::proxy {

// The proxy of one connection (the connector builds it from the profile and the stored password).
struct ProxyParams {
  std::string host;
  std::uint16_t port = 0;
  ProxyKind kind = ProxyKind::Socks5;
  std::optional<std::string> username;  // absent or empty: no login is offered or sent
  std::optional<std::string> password;  // absent is sent as empty

  // A login counts exactly when the user name is present and not empty.
  bool has_login() const { return username && !username->empty(); }

  friend bool operator==(const ProxyParams&, const ProxyParams&) = default;
};

// Opens a tunnel to target_host:target_port through the proxy. The host text travels unchanged
// (a name or a literal; an IPv6 literal without brackets).
Result<std::unique_ptr<net::TcpStream>> connect_via_proxy(const ProxyParams& params, std::string_view target_host,
                                                          std::uint16_t target_port,
                                                          std::chrono::milliseconds timeout,
                                                          const runtime::CancelToken& token);

// CoreError Connection "proxy: {text}".
CoreError error(std::string_view text);

// Standard, padded Base64 (RFC 4648).
std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view text);

}  // namespace jyr_core::proxy
