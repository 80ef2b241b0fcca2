/*
 * Turns three registry commands into calls on the connector's known-host functions, which work on
 * the shared store, and turns their answers into JSON. The two that change the store answer null;
 * a failure goes back to the caller as it came, before any success is logged.
 */
#include "desktop/commands/known_hosts.hpp"

#include <nlohmann/json.hpp>

#include "core/connector/known_hosts.hpp"
#include "core/log/log.hpp"
#include "core/store/rows.hpp"
#include "desktop/app_handle.hpp"

namespace jyr_transfer_lib::commands {

namespace {
constexpr const char* kTarget = "jyr_transfer_lib::commands";
}

Result<Json> trust_host_key(AppState& state, std::string host, std::uint16_t port, std::string algorithm,
                            std::string fingerprint, std::optional<bool> replace) {
  // An absent replace counts as false, so the keys of other algorithms stay unless the caller
  // asked for them to go.
  const bool replace_others = replace.value_or(false);
  auto r = jyr_core::connector::trust_host_key(*state.store, host, port, algorithm, fingerprint,
                                               jyr_core::store::unix_now(), replace_others);
  if (!r) return jyr_core::fail(r.error());
  JYR_INFO(kTarget, "host key: trusted {} {} for {}:{}", algorithm, fingerprint, host, port);
  if (replace_others) JYR_INFO(kTarget, "host key: the keys of other types for {}:{} are no longer trusted", host, port);
  return Json(nullptr);
}

Result<Json> forget_host(AppState& state, std::string host, std::uint16_t port) {
  auto r = jyr_core::connector::forget_host(*state.store, host, port);
  if (!r) return jyr_core::fail(r.error());
  return Json(nullptr);
}

Result<Json> list_known_hosts(AppState& state) {
  auto rows = jyr_core::connector::list_known_hosts(*state.store);
  if (!rows) return jyr_core::fail(rows.error());
  // Starts as an empty array, so a store without accepted keys answers [] and not null.
  Json out = Json::array();
  for (const auto& h : *rows) {
    Json j = Json::object();
    j["host"] = h.host;
    j["port"] = h.port;
    j["algorithm"] = h.algorithm;
    j["fingerprint"] = h.fingerprint;
    j["added_at"] = h.added_at;
    // Rows keep the order in which the store function gave them; nothing is sorted here.
    out.push_back(std::move(j));
  }
  return out;
}

void register_known_host_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("trust_host_key", &trust_host_key);
  r.add("forget_host", &forget_host);
  r.add("list_known_hosts", &list_known_hosts);
}

}  // namespace jyr_transfer_lib::commands
