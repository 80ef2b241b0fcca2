#include "desktop/org/request.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/engine/job.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/runtime/timings.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/activity.hpp"
#include "desktop/org/remote_host.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;
using jyr_core::fail;
namespace http = jyr_core::http;

namespace {

// Reading stops one byte past the longest body read_reply takes.
constexpr std::uint64_t kMaxReplyBytes = 64ull << 20;

}  // namespace

jyr_core::Result<http::Client> build_org_client() {
  return http::build_client(jyr_core::runtime::timings().org_request_timeout);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

jyr_core::Result<std::string> server_url(OrgState& state) {
  std::lock_guard lk(state.mu);
  if (!state.server_url) return fail(CoreError::invalid("no organisation server is set"));
  return *state.server_url;
}

std::string error_text(const http::Error& error) {
  std::string out = error.description;
  if (error.cause) {
    std::string cause = error.cause->display();
    if (!cause.empty() && out.find(cause) == std::string::npos) out += out.empty() ? cause : ": " + cause;
  }
  return out;
}

jyr_core::Result<Json> org_request(OrgState& state, std::string_view method, std::string_view path,
                                   const std::optional<Json>& body) {
  auto server = server_url(state);
  if (!server) return fail(server.error());
  std::optional<std::string> token;
  {
    std::lock_guard lk(state.mu);
    token = state.session_token;
  }

  http::Request req{std::string(method), fmt::format("{}/api/v1{}", *server, path)};
  if (token) req.headers.push_back({"Authorization", fmt::format("Bearer {}", *token), true});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = http::Body::text(body->dump());
  }
  req.total_timeout = jyr_core::runtime::timings().org_request_timeout;
  req.cancel = state.stop;

  auto resp = state.client.send(std::move(req));
  if (!resp) {
    return fail(CoreError::connection(
        fmt::format("cannot reach the organisation server: {}", mask_token(error_text(resp.error()), token))));
  }
  const int status = resp->status();
  std::optional<std::string> text;
  if (auto t = resp->read_text(kMaxReplyBytes + 1)) text = std::move(*t);
  auto outcome = read_reply(status, text, token);
  if (outcome.lock_reason) org::lock(state, *outcome.lock_reason);
  if (outcome.error) return fail(std::move(*outcome.error));
  return std::move(outcome.body);
}

OrgEvent OrgEvent::message(Json message) {
  Json p = Json::object();
  p["message"] = std::move(message);
  p["type"] = "message";
  return {std::move(p)};
}

OrgEvent OrgEvent::blocked(std::string reason) {
  Json p = Json::object();
  p["reason"] = std::move(reason);
  p["type"] = "blocked";
  return {std::move(p)};
}

OrgEvent OrgEvent::sites() { return {Json{{"type", "sites"}}}; }
OrgEvent OrgEvent::session() { return {Json{{"type", "session"}}}; }

void attach_app(const std::shared_ptr<OrgState>& state, AppHandle& app) {
  {
    std::lock_guard lk(state->app_mu);
    state->app = &app;
  }
  std::lock_guard lk(state->mu);
  state->start_uploader = [weak = std::weak_ptr<OrgState>(state)] {
    if (auto s = weak.lock()) schedule_activity_upload(s);
  };
}

void detach_app(OrgState& state) {
  state.stop.cancel();
  {
    std::lock_guard lk(state.app_mu);
    state.app = nullptr;
  }
  std::optional<jyr_core::runtime::CancelToken> tasks;
  {
    std::lock_guard lk(state.tasks_mu);
    tasks = std::exchange(state.tasks, std::nullopt);
  }
  if (tasks) tasks->cancel();
  std::lock_guard lk(state.mu);
  state.start_uploader = nullptr;
}

void emit_event(OrgState& state, const OrgEvent& event) {
  const auto type = event.payload.value("type", std::string());
  if (type == "blocked" || type == "session") remote_host::reconcile_wakeup().notify_one();
  AppLease app(state);
  if (!app) return;
  (void)app->host().emit("org", event.payload);
}

void clear_session(OrgState& state, const jyr_core::store::Store& store, jyr_core::Secrets& secrets,
                   std::optional<std::string> blocked) {
  std::optional<jyr_core::runtime::CancelToken> tasks;
  {
    std::lock_guard lk(state.tasks_mu);
    tasks = std::exchange(state.tasks, std::nullopt);
  }
  if (tasks) tasks->cancel();

  (void)secrets.keychain().remove(jyr_core::secret_keys::kOrgSession);

  if (auto profiles = jyr_core::store::list_profiles(store)) {
    const auto now = now_seconds();
    for (const auto& p : *profiles) {
      if (p.managed) (void)jyr_core::store::delete_profile_at(store, p.id, now);
    }
  }

  {
    std::lock_guard lk(state.creds_mu);
    state.creds.clear();
  }
  {
    std::lock_guard lk(state.activity_mu);
    state.activity.clear();
    ++state.activity_epoch;
  }
  std::lock_guard lk(state.mu);
  state.session_token.reset();
  state.user.reset();
  state.ai.clear();
  state.levels.clear();
  state.device_id.reset();
  state.blocked = std::move(blocked);
}

void lock(OrgState& state, const std::string& reason) {
  AppLease app(state);
  if (!app) return;
  auto app_state = app->state();
  if (!app_state) return;
  clear_session(state, *app_state->store, *app_state->secrets, reason);

  std::size_t closed = 0;
  if (app_state->sessions) {
    auto sessions = app_state->sessions->take_profile_prefix("org:");
    closed = sessions.size();
    for (auto& s : sessions) {
      if (s.fs) (void)s.fs->close();
    }
  }

  if (app_state->engine) {
    if (auto jobs = jyr_core::engine::list_jobs(*app_state->store)) {
      using jyr_core::engine::JobState;
      for (const auto& job : *jobs) {
        if (job.state == JobState::Completed || job.state == JobState::Failed || job.state == JobState::Cancelled)
          continue;
        const bool org_job =
            job.profile_id.starts_with("org:") || (job.dest_profile_id && job.dest_profile_id->starts_with("org:"));
        if (org_job) (void)app_state->engine->cancel(job.id);
      }
    }
  }

  JYR_WARN(kLogTarget, "organisation: locked ({}); closed {} session(s)", reason, closed);
  emit_event(state, OrgEvent::blocked(reason));
}

std::optional<SessionSnapshot> session_snapshot(OrgState& state) {
  std::lock_guard lk(state.mu);
  if (!state.session_token || !state.user || !state.server_url) return std::nullopt;
  return SessionSnapshot{*state.server_url, *state.session_token, state.device_id};
}

Json status(OrgState& state) {
  std::lock_guard lk(state.mu);
  auto member = [&](const char* key) -> Json {
    if (!state.user || !state.user->is_object()) return nullptr;
    auto it = state.user->find(key);
    return it == state.user->end() ? Json(nullptr) : *it;
  };
  Json out = Json::object();
  out["server_url"] = state.server_url ? Json(*state.server_url) : Json(nullptr);
  out["config"] = state.config ? *state.config : Json(nullptr);
  out["signed_in"] = state.session_token.has_value() && state.user.has_value();
  out["user"] = member("user");
  out["department"] = member("department");
  out["blocked"] = state.blocked ? Json(*state.blocked) : Json(nullptr);
  Json levels = Json::object();
  for (const auto& [id, level] : state.levels) levels[id] = level_wire_text(level);
  out["levels"] = std::move(levels);
  Json ai = Json::array();
  for (const auto& a : state.ai) ai.push_back(a);
  out["ai"] = std::move(ai);
  return out;
}

}  // namespace jyr_transfer_lib::org
