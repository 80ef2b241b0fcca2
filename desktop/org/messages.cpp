#include "desktop/org/messages.hpp"

#include <fmt/format.h>

#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

std::string encode_folder(std::string_view dir) {
  std::string out;
  out.reserve(dir.size());
  for (unsigned char c : dir) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

jyr_core::Result<Json> org_messages(AppState& state, std::optional<std::int64_t> since) {
  return org_request(*state.org, "GET", since ? fmt::format("/messages?since={}", *since) : std::string("/messages"));
}

jyr_core::Result<Json> org_send_message(AppState& state, std::string body) {
  Json request = Json::object();
  request["body"] = std::move(body);
  return org_request(*state.org, "POST", "/messages", request);
}

jyr_core::Result<void> org_mark_read(AppState& state, std::vector<std::int64_t> ids) {
  Json request = Json::object();
  request["ids"] = Json::array();
  for (auto id : ids) request["ids"].push_back(id);
  auto answer = org_request(*state.org, "POST", "/messages/read", request);
  if (!answer) return jyr_core::fail(answer.error());
  return {};
}

jyr_core::Result<Json> org_last_changes(AppState& state, std::string profile_id, std::string dir) {
  if (profile_id.size() < 4 || !profile_id.starts_with("org:")) return Json::array();
  const std::string_view site = std::string_view(profile_id).substr(4);
  return org_request(*state.org, "GET", fmt::format("/sites/{}/last-changes?dir={}", site, encode_folder(dir)));
}

}  // namespace jyr_transfer_lib::org
