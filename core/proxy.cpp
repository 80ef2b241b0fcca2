#include "core/proxy.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/runtime/deadline.hpp"
#include "core/text.hpp"

namespace jyr_core::proxy {

using runtime::CancelToken;

namespace {

constexpr std::size_t kHttpReplyLimit = 16'385;

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Result<void> socks5_exchange(net::TcpStream& s, const ProxyParams& p, std::string_view host, std::uint16_t port,
                             const CancelToken& token) {
  // 1. Greeting.
  const bool login = p.has_login();
  Bytes greeting = login ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
  if (auto r = s.write_all(greeting, token); !r) return fail(r.error());

  // 2. The chosen method.
  std::array<std::uint8_t, 2> choice{};
  if (auto r = s.read_exact(choice, token); !r) return fail(r.error());
  if (choice[0] != 0x05) return fail(error("not a SOCKS5 proxy"));
  switch (choice[1]) {
    case 0x00: break;
    case 0x02: {
      // 3. User name and password (also when none was offered: both are then empty).
      std::string user = login ? *p.username : std::string();
      std::string pass = login ? p.password.value_or(std::string()) : std::string();
      if (user.size() > 255 || pass.size() > 255) return fail(error("user name or password too long"));
      Bytes auth{0x01, static_cast<std::uint8_t>(user.size())};
      append(auth, user);
      auth.push_back(static_cast<std::uint8_t>(pass.size()));
      append(auth, pass);
      if (auto r = s.write_all(auth, token); !r) return fail(r.error());
      std::array<std::uint8_t, 2> status{};
      if (auto r = s.read_exact(status, token); !r) return fail(r.error());
      if (status[1] != 0x00) return fail(CoreError::auth("the proxy rejected the user name or password"));
      break;
    }
    case 0xFF: return fail(CoreError::auth("the proxy needs a login it was not given"));
    default: return fail(error("not a SOCKS5 proxy"));
  }

  // 4. CONNECT, the target always as a domain name.
  if (host.size() > 255) return fail(error("host name too long"));
  Bytes request{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  append(request, host);
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto r = s.write_all(request, token); !r) return fail(r.error());

  // 5. The reply and its bound address.
  std::array<std::uint8_t, 4> head{};
  if (auto r = s.read_exact(head, token); !r) return fail(r.error());
  if (head[1] != 0x00) {
    std::string_view why;
    switch (head[1]) {
      case 0x02: why = "connection not allowed by the proxy's rules"; break;
      case 0x03: why = "network unreachable"; break;
      case 0x04: why = "host unreachable"; break;
      case 0x05: why = "connection refused"; break;
      case 0x06: why = "timed out"; break;
      default: why = "request failed"; break;
    }
    return fail(error(fmt::format("{} ({}:{})", why, host, port)));
  }
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01: rest = 6; break;
    case 0x04: rest = 18; break;
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = s.read_exact(len, token); !r) return fail(r.error());
      rest = std::size_t{len[0]} + 2;
      break;
    }
    default: return fail(error("unexpected reply"));
  }
  Bytes bound(rest);
  if (auto r = s.read_exact(bound, token); !r) return fail(r.error());
  return {};
}

// The words of a text split at runs of Unicode white space (the text is valid UTF-8).
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto seq = text::utf8_sequence_at(s, i);
    std::size_t len = seq.well_formed() ? seq.length : 1;
    char32_t c = 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 1) {
      c = b;
    } else {
      c = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    bool space = text::is_unicode_white_space(c);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool passes_unchanged(const CoreError& e) {
  return e.is(CoreError::Kind::Cancelled) || (e.is(CoreError::Kind::Io) && e.io_error().kind == IoKind::TimedOut);
}

Result<void> http_exchange(net::TcpStream& s, const ProxyParams& p, std::string_view host, std::uint16_t port,
                           const CancelToken& token) {
  if (host.find_first_of("\r\n ") != std::string_view::npos) return fail(error("invalid host name"));
  std::string authority =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (p.has_login()) {
    auto credentials = fmt::format("{}:{}", *p.username, p.password.value_or(std::string()));
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(credentials));
  }
  request += "\r\n";
  if (auto r = s.write_text(request, token); !r) return fail(r.error());

  // The reply, one byte at a time, so that nothing after its blank line is taken.
  std::string reply;
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    auto r = s.read_exact(byte, token);
    if (!r) {
      if (passes_unchanged(r.error())) return fail(r.error());
      return fail(error("closed the connection"));
    }
    reply.push_back(static_cast<char>(byte[0]));
    if (reply.size() >= 4 && reply.ends_with("\r\n\r\n")) break;
    if (reply.size() >= kHttpReplyLimit) return fail(error("reply too long"));
  }

  auto text = text::lossy_utf8(reply);
  auto w = words(text);
  if (w.size() >= 2 && w[1] == "200") return {};
  if (w.size() >= 2 && w[1] == "407") return fail(CoreError::auth("the proxy needs a valid user name and password"));
  std::string_view first(text);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  return fail(error(fmt::format("refused the connection: {}", text::trim_unicode(first))));
}

}  // namespace

CoreError error(std::string_view text) { return CoreError::connection(fmt::format("proxy: {}", text)); }

std::string base64(std::span<const std::uint8_t> bytes) { return jyr_core::base64::encode(bytes); }

std::string base64(std::string_view text) {
  return base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::unique_ptr<net::TcpStream>> connect_via_proxy(const ProxyParams& params, std::string_view target_host,
                                                          std::uint16_t target_port, std::chrono::milliseconds timeout,
                                                          const CancelToken& token) {
  auto deadline = runtime::deadline_after(timeout);
  auto tcp = net::tcp_connect(params.host, params.port, timeout, token);
  if (!tcp) {
    const auto& e = tcp.error();
    if (e.is(CoreError::Kind::Cancelled)) return fail(e);
    std::string why = !e.is(CoreError::Kind::Io)  ? e.display()
                      : e.io_error().os_code != 0 ? IoError::from_errno(e.io_error().os_code).description
                                                  : e.io_error().description;
    return fail(error(fmt::format("cannot reach {}:{}: {}", params.host, params.port, why)));
  }
  auto& s = **tcp;
  (void)s.set_no_delay(true);
  s.set_deadline(deadline);
  auto r = params.kind == ProxyKind::Socks5 ? socks5_exchange(s, params, target_host, target_port, token)
                                            : http_exchange(s, params, target_host, target_port, token);
  if (!r) return fail(r.error());
  s.set_deadline(std::nullopt);
  return std::move(*tcp);
}

}  // namespace jyr_core::proxy
