#include "desktop/commands/sessions.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/records/profile_json.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/white_space.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/org/access.hpp"
#include "desktop/sessions/sessions.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::Profile;
using jyr_core::fs::FileSystem;
using jyr_core::fs::versions::Versions;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::commands";

bool is_auth_failure(const CoreError& e) {
  return e.is(CoreError::Kind::Auth) || e.is(CoreError::Kind::PasswordRequired);
}

// The start folder of a profile's sessions and Safe Net: its remote_path as stored when set and
// not blank.
const std::string* stored_remote_path(const Profile& p) {
  if (p.remote_path && !jyr_core::text::is_blank(*p.remote_path)) return &*p.remote_path;
  return nullptr;
}

// Makes the first request of a backend whose set-up sent none, so that its login has been tried;
// every other backend logged in while it connected.
Result<void> prove_login(FileSystem& fs, const Profile& p) {
  if (p.protocol != jyr_core::Protocol::Webdav && p.protocol != jyr_core::Protocol::Webdavs) return {};
  const std::string* path = stored_remote_path(p);
  auto probed = fs.stat(path ? std::string_view(*path) : std::string_view("/"));
  // A refusal of the folder itself still means the server took the login.
  if (!probed && !probed.error().is(CoreError::Kind::Permission) && !probed.error().is(CoreError::Kind::NotFound)) {
    return jyr_core::fail(probed.error());
  }
  return {};
}

// Closes a backend, waiting for it at most `limit`; a close that takes longer goes on alone on
// its own task, which keeps the backend until it ends.
void close_bounded(std::shared_ptr<FileSystem> fs, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  auto task = jyr_core::runtime::spawn("session close", [fs = std::move(fs), done]() mutable {
    (void)fs->close();
    fs.reset();
    std::lock_guard g(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  if (!task) return;  // no thread: the backend was released without a close
  task.detach();
  std::unique_lock lk(done->mu);
  done->cv.wait_for(lk, limit, [&] { return done->done; });
}

}  // namespace

Result<Json> connect(AppState& state, std::string profile_id, std::optional<std::string> secret,
                     std::optional<bool> remember) {
  // 1. The profile.
  auto profile = jyr_core::store::get_profile(*state.store, profile_id);
  if (!profile) return jyr_core::fail(profile.error());

  // 2. A typed secret serves this attempt from the session map; the keychain gets it only once a
  //    login with it has succeeded, so a mistyped password never replaces a remembered one.
  const auto key = jyr_core::secret_keys::profile(profile->id);
  const bool typed = secret && !secret->empty();
  const bool to_keychain =
      typed && remember.value_or(false) && !std::holds_alternative<jyr_core::auth_mode::Ask>(profile->auth);
  if (typed) state.secrets->session_set(key, *secret);

  // 3. Connect.
  auto fs = jyr_core::connector::connect(*state.connector, *profile);
  if (!fs) {
    // A refused login leaves no wrong secret behind that would shadow the remembered one; after
    // other failures (an unknown host key, an unreachable server) it stays for the next attempt.
    if (to_keychain && is_auth_failure(fs.error())) state.secrets->session_remove(key);
    return jyr_core::fail(fs.error());
  }
  if (to_keychain) {
    // A WebDAV set-up sends nothing, so its login is first tried by the first request: make one
    // now, so that only a password the server took is remembered.
    if (auto proved = prove_login(**fs, *profile); !proved) {
      if (is_auth_failure(proved.error())) state.secrets->session_remove(key);
      (void)(*fs)->close();
      return jyr_core::fail(proved.error());
    }
    if (auto stored = state.secrets->keychain().set(key, *secret); !stored) {
      (void)(*fs)->close();
      return jyr_core::fail(stored.error());
    }
    state.secrets->session_remove(key);
  }

  // 4. The start folder.
  auto start = start_folder(**fs, *profile);
  if (!start) return jyr_core::fail(start.error());
  std::string home = std::move(*start);

  // 5.-7. Id, label, registry.
  auto session_id = jyr_core::ids::new_uuid_v4();
  auto label = (*fs)->label();
  state.sessions->insert(session_id, Session{home, profile->id, *fs});

  // 8. Safe Net tidy-up, not waited for.
  if (profile->keep_deleted_days > 0) {
    auto versions = site_versions(**fs, *profile, home);
    jyr_core::runtime::spawn("safety net tidy", [versions = std::move(versions), backend = *fs]() mutable {
      tidy_versions_task(std::move(versions), std::move(backend));
    }).detach();
  }

  Json reply = Json::object();
  reply["session_id"] = session_id;
  reply["home"] = home;
  reply["label"] = label;
  return reply;
}

Result<std::string> start_folder(FileSystem& fs, const Profile& profile) {
  if (const std::string* path = stored_remote_path(profile)) return jyr_core::paths::normalize_remote(*path);
  return fs.home();
}

Versions site_versions(const FileSystem& fs, const Profile& p, const std::string& home) {
  const std::string* root = stored_remote_path(p);
  std::optional<std::string_view> folder;
  if (p.versions_path) folder = *p.versions_path;
  return Versions::create(fs, root ? *root : home, folder, p.keep_deleted_days);
}

Result<std::string> normal_versions_folder(const Versions& versions) {
  auto folder = jyr_core::paths::normalize_remote(versions.folder());
  if (!folder) return jyr_core::fail(folder.error());
  if (*folder == "/") {
    return jyr_core::fail(CoreError::invalid(
        fmt::format("the versions folder \"{}\" is the site's root folder; choose a folder below it", versions.folder())));
  }
  return folder;
}

void tidy_versions_task(Versions versions, std::shared_ptr<FileSystem> fs) {
  if (versions.keep_days() == 0) return;
  auto removed = versions.tidy(*fs);
  if (!removed) {
    JYR_DEBUG(kTarget, "safety net: tidy-up skipped: {}", removed.error().display());
    return;
  }
  if (*removed > 0) JYR_INFO(kTarget, "safety net: removed {} old copies on {}", *removed, fs->label());
}

Result<Json> disconnect(AppState& state, std::string session_id) {
  // The entry leaves the registry first; the close runs without the registry's lock.
  auto session = state.sessions->remove(session_id);
  if (!session) return Json(nullptr);
  auto label = session->fs->label();
  close_bounded(std::move(session->fs), jyr_core::runtime::timings().session_close_limit);
  JYR_INFO(kTarget, "disconnected {}", label);
  return Json(nullptr);
}

Result<Json> test_connection(AppState& state, Json profile_json, std::optional<std::string> secret) {
  auto read = Profile::from_json_value(profile_json);
  if (!read) return jyr_core::fail(CoreError::invalid(read.error().text()));
  Profile profile = std::move(*read);
  if (auto ok = check_arg_paths(profile); !ok) return jyr_core::fail(ok.error());
  if (auto valid = profile.validate(); !valid) return jyr_core::fail(valid.error());
  // An organisation site's credentials must never go to a host that a test profile names.
  if (profile.managed || profile.id.starts_with("org:")) {
    return jyr_core::fail(CoreError::invalid("organisation sites cannot be tested; connect to them instead"));
  }
  if (profile.id.empty()) profile.id = "test-" + jyr_core::ids::new_uuid_v4();

  // A given secret serves this test only: whatever the session map held before comes back after.
  const auto key = jyr_core::secret_keys::profile(profile.id);
  std::optional<std::string> previous;
  const bool typed = secret && !secret->empty();
  if (typed) {
    previous = state.secrets->session_get(key);
    state.secrets->session_set(key, *secret);
  }
  struct Restore {
    AppState& state;
    const std::string& key;
    bool typed;
    std::optional<std::string>& previous;
    ~Restore() {
      if (!typed) return;
      if (previous) {
        state.secrets->session_set(key, *previous);
      } else {
        state.secrets->session_remove(key);
      }
    }
  } restore{state, key, typed, previous};

  auto start = std::chrono::steady_clock::now();
  auto fs = jyr_core::connector::connect(*state.connector, profile);
  if (!fs) return jyr_core::fail(fs.error());
  auto home = (*fs)->home();
  if (!home) return jyr_core::fail(home.error());
  auto entries = (*fs)->list(*home);
  if (!entries) return jyr_core::fail(entries.error());
  auto count = entries->size();
  (void)(*fs)->close();
  auto label = (*fs)->label();
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return Json(fmt::format("Connected to {} in {} ms. {} lists {} entries.", label, ms, *home, count));
}

Result<std::shared_ptr<FileSystem>> session_fs(AppState& state, const std::string& session_id) {
  auto session = state.sessions->get(session_id);
  if (!session) return jyr_core::fail(CoreError::connection("this session is no longer connected"));
  if (session->fs->is_alive() || !session->profile_id) return session->fs;

  auto profile = jyr_core::store::get_profile(*state.store, *session->profile_id);
  if (!profile) return jyr_core::fail(profile.error());
  JYR_INFO(kTarget, "{} was disconnected; reconnecting", profile->name);
  auto fresh = jyr_core::connector::connect(*state.connector, *profile);
  if (!fresh) return jyr_core::fail(fresh.error());
  state.sessions->replace_fs(session_id, *fresh);
  return *fresh;
}

Result<std::optional<std::string>> session_access_guard(AppState& state, const std::string& session_id,
                                                        org::AccessLevel needed) {
  auto session = state.sessions->get(session_id);
  if (!session || !session->profile_id) return std::optional<std::string>();
  if (state.org) {
    if (auto ok = org::check_access(*state.org, *session->profile_id, needed); !ok) return jyr_core::fail(ok.error());
  }
  return session->profile_id;
}

std::optional<Versions> session_versions(AppState& state, const std::string& session_id) {
  auto session = state.sessions->get(session_id);
  if (!session || !session->profile_id) return std::nullopt;
  auto profile = jyr_core::store::get_profile(*state.store, *session->profile_id);
  if (!profile || profile->keep_deleted_days == 0) return std::nullopt;
  return site_versions(*session->fs, *profile, session->home);
}

void register_session_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("connect", &connect);
  r.add("disconnect", &disconnect);
  r.add("test_connection", &test_connection);
}

}  // namespace jyr_transfer_lib::commands
