#include "desktop/org/session.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/secrets.hpp"
#include "core/text.hpp"
#include "core/runtime/task.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/live.hpp"
#include "desktop/org/presence.hpp"
#include "desktop/org/remote_host.hpp"
#include "desktop/org/sites.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;
using jyr_core::fail;

jyr_core::Result<void> store_session(OrgState& state, const jyr_core::store::Store& store, jyr_core::Secrets& secrets,
                                     const Json& answer) {
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string())
    return fail(CoreError::protocol("the server sent no session token"));
  const auto token = answer["token"].get<std::string>();
  if (auto ok = secrets.keychain().set(jyr_core::secret_keys::kOrgSession, token); !ok) return fail(ok.error());

  std::optional<std::string> device;
  if (auto d = answer.find("device"); d != answer.end() && d->is_object()) {
    if (auto id = d->find("id"); id != d->end() && id->is_string()) device = id->get<std::string>();
  }
  {
    std::lock_guard lk(state.mu);
    state.session_token = token;
    state.blocked.reset();
    state.device_id = std::move(device);
  }
  if (auto ok = refresh_sites(state, store); !ok) return fail(ok.error());
  start_tasks(state);
  emit_event(state, OrgEvent::session());
  return {};
}

void start_tasks(OrgState& state) {
  AppLease app(state);
  if (!app) return;
  jyr_core::runtime::CancelToken token;
  std::optional<jyr_core::runtime::CancelToken> older;
  {
    std::lock_guard lk(state.tasks_mu);
    older = std::exchange(state.tasks, token);
  }
  if (older) older->cancel();
  auto app_state = app->state();
  if (!app_state || !app_state->org) return;
  std::shared_ptr<OrgState> shared = app_state->org;
  app->keep_task(jyr_core::runtime::spawn("org-live", [shared, token] { live_link(shared, token); }));
  app->keep_task(jyr_core::runtime::spawn("org-presence", [shared, token] { presence_loop(shared, token); }));
  // The sign-in is whole now (the restore at start has the user record only after the session
  // event): the remote-access host follows it at once rather than at the next reconcile period.
  remote_host::reconcile_wakeup().notify_one();
}

void logout(OrgState& state, const jyr_core::store::Store& store, jyr_core::Secrets& secrets) {
  (void)org_request(state, "POST", "/auth/logout");
  clear_session(state, store, secrets, std::nullopt);
  emit_event(state, OrgEvent::session());
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !jyr_core::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// PRETTY_HOSTNAME of a machine-info file: KEY=VALUE lines, the value optionally quoted.
std::optional<std::string> pretty_hostname(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty() || !jyr_core::text::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool is_ip_address(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

}  // namespace

NameSources system_name_sources() {
  NameSources s;
  s.pretty_hostname = pretty_hostname("/etc/machine-info");
  s.computername = env_text("COMPUTERNAME");
  s.hostname_env = env_text("HOSTNAME");
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) == 0 && jyr_core::text::is_valid_utf8(buf.data()))
    s.hostname = std::string(buf.data());
  return s;
}

std::string device_name(const NameSources& sources) {
  std::string name;
  if (sources.pretty_hostname) {
    name = std::string(jyr_core::text::trim_unicode(*sources.pretty_hostname));
  } else if (sources.computername) {
    name = *sources.computername;
  } else if (sources.hostname_env) {
    name = *sources.hostname_env;
  } else if (sources.hostname) {
    name = std::string(jyr_core::text::trim_unicode(*sources.hostname));
    while (name.ends_with(".local")) name.resize(name.size() - 6);
  } else {
    return "Linux";
  }
  // U+2019 (right single quotation mark) becomes a plain apostrophe.
  constexpr std::string_view kCurly = "\xE2\x80\x99";
  std::string plain;
  plain.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (std::string_view(name).substr(i, kCurly.size()) == kCurly) {
      plain += '\'';
      i += kCurly.size();
    } else {
      plain += name[i++];
    }
  }
  name = std::move(plain);
  if (name.empty() || is_ip_address(name)) return "Linux";
  return fmt::format("{} (Linux)", name);
}

std::string device_name() { return device_name(system_name_sources()); }

jyr_core::Result<void> org_password_sign_in(AppState& state, std::string email, std::string password) {
  Json body = Json::object();
  body["device_name"] = device_name();
  body["email"] = std::string(jyr_core::text::trim_unicode(email));
  body["password"] = std::move(password);
  body["platform"] = kPlatform;
  auto answer = org_request(*state.org, "POST", "/auth/password", body);
  if (!answer) return fail(answer.error());
  return store_session(*state.org, *state.store, *state.secrets, *answer);
}

jyr_core::Result<void> org_sign_out(AppState& state) {
  logout(*state.org, *state.store, *state.secrets);
  return {};
}

}  // namespace jyr_transfer_lib::org
