#include "desktop/org/provider.hpp"

#include <fmt/format.h>

#include "core/runtime/timings.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;
using jyr_core::fail;

jyr_core::Result<std::pair<std::string, std::string>> site_credentials(OrgState& state, std::string_view profile_id) {
  if (!profile_id.starts_with("org:")) return fail(CoreError::invalid("not a department site"));
  const std::string site_id(profile_id.substr(4));
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(state.creds_mu);
    auto it = state.creds.find(profile_id);
    if (it != state.creds.end() && now - it->second.fetched < jyr_core::runtime::timings().org_credentials_ttl)
      return std::pair{it->second.username, it->second.secret};
  }
  {
    std::lock_guard lk(state.mu);
    if (!state.session_token) return fail(CoreError::auth("sign in to your organisation to use this site"));
  }
  auto answer = org_request(state, "POST", fmt::format("/sites/{}/credentials", site_id));
  if (!answer) return fail(answer.error());

  std::string username, secret;
  if (answer->is_object()) {
    auto text = [&](const char* key) {
      auto it = answer->find(key);
      return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    username = text("username");
    secret = text("secret");
    if (auto l = level_of_answer(*answer)) {
      std::lock_guard lk(state.mu);
      state.levels.insert_or_assign(std::string(profile_id), *l);
    }
  }
  {
    std::lock_guard lk(state.creds_mu);
    state.creds.insert_or_assign(std::string(profile_id), CachedCredential{username, secret, std::chrono::steady_clock::now()});
  }
  return std::pair{std::move(username), std::move(secret)};
}

jyr_core::Result<std::pair<std::string, std::string>> device_endpoint(OrgState& state, std::string_view profile_id) {
  if (!profile_id.starts_with("device:")) return fail(CoreError::invalid("not one of your computers"));
  auto snapshot = session_snapshot(state);
  if (!snapshot) return fail(CoreError::auth("sign in to reach your computers"));
  std::string server = snapshot->server_url;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return std::pair{fmt::format("{}/api/v1/remote/{}/call", server, profile_id.substr(7)), std::move(snapshot->token)};
}

jyr_core::Result<std::optional<std::pair<std::string, std::string>>> Provider::site_credentials(
    const jyr_core::Profile& profile) {
  auto creds = org::site_credentials(*state_, profile.id);
  if (!creds) return fail(creds.error());
  return std::optional(std::move(*creds));
}

jyr_core::Result<std::pair<std::string, std::string>> Provider::device_endpoint(const jyr_core::Profile& profile) {
  return org::device_endpoint(*state_, profile.id);
}

}  // namespace jyr_transfer_lib::org
