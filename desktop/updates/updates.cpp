/*
 * Carries a self-update from the check through download and installation to the restart, with the
 * managed Updates object as the state shared by the loop, the commands and the exit path. The loop
 * and update_check_now both enter check_and_download_update, which lets one caller in at a time
 * and reports its steps through set_status. A verified download goes into the pending slot, and
 * install_pending takes it out, whether for the check itself, update_restart or at_exit.
 * update_restart records the wish to restart and begins the quit; at_exit acts on it.
 */
#include "desktop/updates/updates.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/records/settings.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task.hpp"
#include "core/store/settings.hpp"
#include "core/version.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/state.hpp"

#ifndef JYR_UPDATE_ENDPOINT
#define JYR_UPDATE_ENDPOINT ""
#endif
#ifndef JYR_UPDATE_PUBLIC_KEY
#define JYR_UPDATE_PUBLIC_KEY ""
#endif

namespace jyr_transfer_lib::updates {

using Json = nlohmann::ordered_json;
using desktop::Updates;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::updates";

std::int64_t now_unix() { return std::int64_t(std::time(nullptr)); }

Json copy_status(Updates& u) {
  std::lock_guard lk(u.status_mu);
  return u.status;
}

// Releases the check permit on every way out.
struct Permit {
  // exchange gives back the earlier value: false means this caller took the flag, true that
  // another check has it. In the second case held_ stays false, so the destructor leaves the other
  // check's flag alone.
  explicit Permit(Updates& u) : u_(u), held_(!u.check_running.exchange(true)) {}
  ~Permit() {
    if (held_) u_.check_running.store(false);
  }
  bool held() const { return held_; }
  Updates& u_;
  bool held_;
};

Json report_failure(AppHandle& app, std::int64_t checked_at, const std::string& message) {
  JYR_WARN(kTarget, "update check failed: {}", message);
  Json s = {{"state", "failed"}, {"message", message}, {"checked_at", checked_at}};
  set_status(app, s);
  return s;
}

// The parser's complaint about an address, or nothing when it is a valid URL.
std::optional<std::string> url_error(const std::string& url) {
  // With flags 0 libcurl neither guesses nor adds a scheme, so "example.org/m.json" is refused
  // here. That the scheme is https is checked later, by Updater::build.
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

}  // namespace

BuildValues built_in_values() { return BuildValues{JYR_UPDATE_ENDPOINT, JYR_UPDATE_PUBLIC_KEY}; }

UpdateConfig build_config(const std::filesystem::path& data_dir, bool test_build) {
  UpdateConfig c;
  BuildValues built = built_in_values();
  c.endpoint = std::move(built.endpoint);
  c.public_key = std::move(built.public_key);
  if (test_build) {
    auto take = [](const char* name, std::string& into) {
      const char* v = std::getenv(name);
      if (!v || !*v) return;
      into = v;
      JYR_WARN(kTarget, "a test build: {} replaces the build's own value", name);
    };
    take(kTestEndpointVariable, c.endpoint);
    take(kTestPublicKeyVariable, c.public_key);
  }
  c.install_dir = running_install_dir();
  c.work_dir = data_dir / "updates";
  c.current_version = jyr_core::kVersion;
  return c;
}

void set_status(AppHandle& app, Json status) {
  auto u = app.managed().get<Updates>();
  if (!u) return;
  {
    // The lock ends before the event goes out: status_mu is not recursive, and a receiver that
    // reads the status back during the emit would otherwise block.
    std::lock_guard lk(u->status_mu);
    u->status = status;
  }
  (void)app.host().emit("update-status", status);
}

Json check_and_download_update(AppHandle& app) {
  auto u = app.managed().get<Updates>();
  if (!u) return Json{{"state", "off"}};
  Permit permit(*u);
  if (!permit.held()) return copy_status(*u);
  Json current = copy_status(*u);
  // The config still holds the running program's version, so another check would find the same
  // update again and download it once more. Read after the permit is held, so the result of a
  // check that has just ended is seen.
  if (current.value("state", "") == "installed") return current;
  set_status(app, Json{{"state", "checking"}});
  std::int64_t checked_at = now_unix();

  if (auto bad = url_error(u->config.endpoint))
    return report_failure(app, checked_at, fmt::format("the update address is not a valid URL: {}", *bad));
  auto updater = Updater::build(u->config);
  if (!updater) return report_failure(app, checked_at, updater.error().display());
  jyr_core::runtime::CancelToken token;
  auto found = updater->check(token);
  if (!found) return report_failure(app, checked_at, found.error().display());
  if (!*found) {
    Json s = {{"state", "up_to_date"}, {"checked_at", checked_at}};
    set_status(app, s);
    return s;
  }
  // Refers into found, not got, so it stays readable after the download has been moved into the
  // pending slot.
  const UpdateInfo& info = **found;
  JYR_INFO(kTarget, "update {} found; downloading in the background", info.version);
  std::uint64_t downloaded = 0;
  auto clock = std::chrono::steady_clock::now();
  auto step = u->timings.progress_step;
  auto got = updater->download(
      info,
      [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        downloaded += chunk;
        auto now = std::chrono::steady_clock::now();
        // Each chunk is counted, but a status goes out only when more than progress_step has
        // passed since the last one. With 500 ms and chunks at 200, 400 and 600 ms, only the third
        // sends, carrying the sum of all three; a download that ends sooner shows no progress.
        if (now - clock > step) {
          clock = now;
          set_status(app, Json{{"state", "downloading"},
                               {"version", info.version},
                               {"downloaded", downloaded},
                               {"total", total ? Json(*total) : Json()}});
        }
      },
      token);
  if (!got) return report_failure(app, checked_at, got.error().display());
  JYR_INFO(kTarget, "update {} downloaded and verified", info.version);
  {
    std::lock_guard lk(u->pending_mu);
    u->pending = std::move(*got);
  }
  if (install_pending(app, false)) {
    Json s = {{"state", "installed"}, {"version", info.version}, {"notes", info.notes ? Json(*info.notes) : Json()}};
    set_status(app, s);
    return s;
  }
  return report_failure(app, checked_at,
                        fmt::format("JYR Transfer {} was downloaded but could not be installed; see the log", info.version));
}

bool install_pending(AppHandle& app, bool shut_down) {
  auto u = app.managed().get<Updates>();
  if (!u) return false;
  std::optional<Downloaded> pending;
  {
    std::lock_guard lk(u->pending_mu);
    // Taking the update out under the lock means two callers cannot install the same one. The slot
    // stays empty if the installation fails; a later check has to download again.
    pending.swap(u->pending);
  }
  if (!pending) return false;
  // Comes after the test for a pending update, so a call that finds nothing to install leaves the
  // transfers running.
  if (shut_down) app.stop_engine();
  auto updater = Updater::build(u->config);
  auto r = updater ? updater->install(*pending) : jyr_core::Result<void>(tl::unexpected(updater.error()));
  if (!r) {
    JYR_ERROR(kTarget, "update install failed: {}", r.error().display());
    return false;
  }
  JYR_INFO(kTarget, "update {} installed", pending->info.version);
  return true;
}

namespace {

void check_loop(AppHandle& app, std::shared_ptr<Updates> u) {
  if (!jyr_core::runtime::sleep_for(u->stop, u->timings.first_check)) return;
  for (;;) {
    auto state = app.state();
    // Stays unset when there is no store or the settings fail to load, and the check then runs;
    // just a stored false turns it off. Read anew each round, so a changed setting counts from the
    // next one.
    std::optional<bool> auto_update;
    if (state && state->store) {
      if (auto s = jyr_core::store::load_settings(*state->store)) auto_update = s->auto_update;
    }
    if (auto_update && !*auto_update) {
      set_status(app, Json{{"state", "off"}});
    } else {
      (void)check_and_download_update(app);
    }
    if (!jyr_core::runtime::sleep_for(u->stop, u->timings.interval)) return;
  }
}

}  // namespace

void start_check_loop(AppHandle& app) {
  auto u = app.managed().get<Updates>();
  if (!u) return;
  // The thread is detached: its shared pointer keeps the Updates object alive, while app is held
  // by reference and must outlive the loop.
  jyr_core::runtime::spawn("update check loop", [&app, u] { check_loop(app, u); }).detach();
}

void at_exit(AppHandle& app) {
  auto u = app.managed().get<Updates>();
  if (!u) return;
  u->stop.cancel();  // no further checks while the program ends
  install_pending(app, true);
  if (!u->restart_requested.load()) return;
  auto r = restart_program(u->config.install_dir, u->argv);
  // Reached only on failure, since a successful restart replaces this process; hence the error is
  // read without a test.
  JYR_ERROR(kTarget, "the program could not start again: {}", r.error().display());
}

jyr_core::Result<Json> update_status(AppState& state) {
  auto u = state.app->managed().get<Updates>();
  if (!u) return Json{{"state", "off"}};
  return copy_status(*u);
}

jyr_core::Result<Json> update_check_now(AppState& state) { return check_and_download_update(*state.app); }

jyr_core::Result<Json> update_restart(AppState& state) {
  AppHandle& app = *state.app;
  auto u = app.managed().get<Updates>();
  bool installed = u && copy_status(*u).value("state", "") == "installed";
  if (!installed && !install_pending(app, true)) throw commands::TextRejection("No update is ready to install.");
  // Set before the window is asked to close, because at_exit reads it once the event loop has
  // ended.
  u->restart_requested.store(true);
  // The restart quits like closing the main window does, so the editor can ask about unsaved work
  // first; the program starts again when it has ended.
  if (app.host().close_window("main")) return Json(nullptr);
  app.stop_engine();
  app.host().exit(0);
  return Json(nullptr);
}

void register_update_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("update_status", &update_status);
  r.add("update_check_now", &update_check_now);
  r.add("update_restart", &update_restart);
}

}  // namespace jyr_transfer_lib::updates
