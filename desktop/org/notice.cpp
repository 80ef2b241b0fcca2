// What the live link reads and the addresses of the organisation's sockets: no state, no I/O.

#include "desktop/org/live.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"

namespace jyr_transfer_lib::org {

namespace {

constexpr const char* kBlockedReason = "your account has been blocked";

}  // namespace

std::string ws_url(std::string_view server_url) {
  const auto at = server_url.find("http");
  if (at == std::string_view::npos) return std::string(server_url);
  std::string out(server_url.substr(0, at));
  out += "ws";
  out += server_url.substr(at + 4);
  return out;
}

std::string socket_address(std::string_view server_url, std::string_view path, std::string_view token) {
  std::string out = ws_url(server_url);
  out += path;
  out += "?token=";
  for (unsigned char c : token) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Notice read_notice(std::string_view text) {
  Notice n;
  auto doc = jyr_core::json::decode_document(text);
  if (!doc || !doc->is_object()) return n;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return n;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "sites_changed") {
    n.kind = Notice::Kind::SitesChanged;
  } else if (t == "signed_out") {
    n.kind = Notice::Kind::SignedOut;
    if (auto d = doc->find("device_id"); d != doc->end() && d->is_string()) n.device_id = d->get<std::string>();
  } else if (t == "blocked") {
    n.kind = Notice::Kind::Blocked;
    auto r = doc->find("reason");
    n.reason = r != doc->end() && r->is_string() ? r->get<std::string>() : std::string(kBlockedReason);
  } else if (t == "message") {
    auto m = doc->find("message");
    if (m == doc->end()) return n;
    n.kind = Notice::Kind::Message;
    n.message = std::move(*m);
  }
  return n;
}

}  // namespace jyr_transfer_lib::org
