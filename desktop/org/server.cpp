#include "desktop/org/server.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/settings.hpp"
#include "core/text.hpp"
#include "desktop/org/session.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;
using jyr_core::fail;
namespace http = jyr_core::http;

jyr_core::Result<std::optional<std::string>> normalize_server_address(std::string_view text) {
  std::string address(jyr_core::text::trim_unicode(text));
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty()) return std::optional<std::string>();
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "https://" + address;
  if (address.starts_with("http://")) {
    std::string_view rest = std::string_view(address).substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of(":/?#"));
    if (host != "localhost" && host != "127.0.0.1" && host != "10.0.2.2")
      return fail(CoreError::invalid("the organisation server must use https://"));
  }
  return std::optional<std::string>(std::move(address));
}

namespace {

jyr_core::Result<Json> fetch_config(OrgState& state, const std::string& address) {
  http::Request req{"GET", fmt::format("{}/api/v1/config", address)};
  req.total_timeout = jyr_core::runtime::timings().org_request_timeout;
  req.cancel = state.stop;
  auto resp = state.client.send(std::move(req));
  if (!resp) return fail(CoreError::connection(fmt::format("cannot reach {}: {}", address, error_text(resp.error()))));
  const int status = resp->status();
  if (status < 200 || status > 299) {
    return fail(CoreError::connection(fmt::format("{} is not a JYR server (answered {} {})", address, status,
                                                  http::reason_phrase(status).value_or("<unknown status code>"))));
  }
  auto text = resp->read_text(64ull << 20);
  if (!text) return fail(CoreError::connection(fmt::format("cannot reach {}: {}", address, error_text(text.error()))));
  auto value = jyr_core::json::decode_document(*text);
  if (!value) return fail(CoreError::protocol(value.error().text()));
  return std::move(*value);
}

}  // namespace

jyr_core::Result<Json> org_set_server(AppState& state, std::string url) {
  OrgState& org = *state.org;
  if (jyr_core::text::trim_unicode(url).empty()) logout(org, *state.store, *state.secrets);

  auto address = normalize_server_address(url);
  if (!address) return fail(address.error());
  std::optional<Json> config;
  if (*address) {
    auto fetched = fetch_config(org, **address);
    if (!fetched) return fail(fetched.error());
    config = std::move(*fetched);
  }

  // A session belongs to its server: its token must never go to another one.
  bool switching = false;
  {
    std::lock_guard lk(org.mu);
    switching = *address && org.session_token && org.server_url != *address;
  }
  if (switching) logout(org, *state.store, *state.secrets);

  auto settings = jyr_core::store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  settings->org_server_url = *address;
  if (auto ok = jyr_core::store::save_settings(*state.store, *settings); !ok) return fail(ok.error());

  {
    std::lock_guard lk(org.mu);
    org.server_url = *address;
    org.config = config;
  }
  return config ? std::move(*config) : Json(nullptr);
}

}  // namespace jyr_transfer_lib::org
