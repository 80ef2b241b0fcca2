#include "desktop/org/signin.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/org/session.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;
using jyr_core::fail;

namespace {

Json device_body() {
  Json body = Json::object();
  body["device_name"] = device_name();
  body["platform"] = kPlatform;
  return body;
}

}  // namespace

jyr_core::Result<Json> org_device_start(AppState& state) {
  auto server = server_url(*state.org);
  if (!server) return fail(server.error());
  auto answer = org_request(*state.org, "POST", "/auth/device", device_body());
  if (!answer) return fail(answer.error());
  return device_start_answer(*server, std::move(*answer));
}

jyr_core::Result<Json> org_device_poll(AppState& state, std::string code) {
  auto answer = org_request(*state.org, "GET", fmt::format("/auth/device/{}", jyr_core::text::trim_unicode(code)));
  if (!answer) return fail(answer.error());
  std::string status = device_poll_status(*answer);
  if (status == "done" && answer->is_object() && answer->contains("session")) {
    if (auto ok = store_session(*state.org, *state.store, *state.secrets, (*answer)["session"]); !ok)
      return fail(ok.error());
  }
  return Json(std::move(status));
}

jyr_core::Result<void> org_test_sign_in(AppState& state, std::string tulvex_id) {
  Json body = Json::object();
  body["device_name"] = device_name();
  body["platform"] = kPlatform;
  body["tulvex_id"] = std::move(tulvex_id);
  auto answer = org_request(*state.org, "POST", "/auth/test", body);
  if (!answer) return fail(answer.error());
  return store_session(*state.org, *state.store, *state.secrets, *answer);
}

jyr_core::Result<Json> org_register(AppState& state, std::string name, std::string email, std::string password) {
  Json body = Json::object();
  body["email"] = std::string(jyr_core::text::trim_unicode(email));
  body["name"] = std::string(jyr_core::text::trim_unicode(name));
  body["password"] = std::move(password);
  auto answer = org_request(*state.org, "POST", "/auth/register", body);
  if (!answer) return fail(answer.error());
  if (answer->is_object()) {
    if (auto n = answer->find("name"); n != answer->end() && n->is_string()) return *n;
  }
  return body["name"];
}

}  // namespace jyr_transfer_lib::org
