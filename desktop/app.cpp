#include "desktop/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>

#include "core/connector/connector.hpp"
#include "core/engine/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/log/store.hpp"
#include "core/redact.hpp"
#include "core/secrets.hpp"
#include "core/store/store.hpp"
#include "core/version.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/shell/engine_events.hpp"
#include "desktop/shell/notices.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/org/provider.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/restore.hpp"
#include "desktop/org/state.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/platform/keychain.hpp"
#include "desktop/platform/trash.hpp"
#include "desktop/shell/prompter.hpp"
#include "desktop/sync/schedules.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/sitesync/sitesync.hpp"
#include "desktop/state.hpp"
#include "desktop/updates/updates.hpp"
#include "desktop/sync/watch.hpp"

namespace jyr_transfer_lib {

using jyr_core::CoreError;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib";

// Narrows a folder the user owns to 0700 when it grants more: the data folder holds the database
// with every profile and host key, the log folder every host name and user name. A folder of
// another owner is left as it is.
void restrict_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0700);
  ::close(fd);
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) == 0) return u.machine;
  return "unknown";
}

}  // namespace

std::shared_ptr<jyr_core::log::LogStore> install_logging() {
  auto logs = jyr_core::log::init_from_env();
  logging::forward_libssh_log();
  return logs;
}

jyr_core::Result<void> setup_app(AppHandle& app) {
  auto& host = app.host();
  // The per-user folders.
  auto data_dir = host.app_data_dir();
  if (!data_dir) return jyr_core::fail(data_dir.error());
  std::filesystem::path log_dir = host.app_log_dir().value_or(*data_dir / "logs");

  // From now on every kept entry also goes to the page.
  auto forwarder = std::make_shared<logging::LogForwarder>(host);
  app.set_log_forwarder(forwarder);
  app.logs()->set_event_hook([weak = std::weak_ptr<logging::LogForwarder>(forwarder)](const auto& entry) {
    if (auto f = weak.lock()) f->push(entry);
  });

  // The log file; without it the program runs on the in-memory log alone.
  jyr_core::log::attach_log_file(*app.logs(), log_dir / "jyr-transfer.log");
  restrict_folder(log_dir);

  // Normally the first line of every run in the file.
  JYR_INFO(kTarget, "{} {} starting on {} ({})", jyr_core::kProductName, jyr_core::kVersion, "linux", machine_arch());

  // The database with its schema, migration and version row.
  auto store = jyr_core::store::Store::open(*data_dir);
  if (!store) return jyr_core::fail(store.error());
  restrict_folder(*data_dir);

  // The secret store and the login prompter.
  // The site list is the first thing the window asks for: the keychain reads its items meanwhile.
  auto keychain = std::make_unique<platform::KeychainStore>();
  keychain->warm_up();
  auto secrets = std::make_shared<jyr_core::Secrets>(std::move(keychain));
  auto login_prompter = std::make_shared<prompter::AppPrompter>(host, std::make_shared<prompter::PendingPrompts>());
  app.set_prompter(login_prompter);

  // The organisation state, signed out, with its HTTP client.
  auto org = std::make_shared<org::OrgState>();
  auto org_client = org::build_org_client();
  if (!org_client) return jyr_core::fail(org_client.error());
  org->client = std::move(*org_client);

  auto shared_store = std::make_shared<jyr_core::store::Store>(std::move(*store));

  // The connector's context, with the organisation's logins for managed sites and computers.
  auto connector_context = std::make_shared<jyr_core::connector::ConnectorContext>(jyr_core::connector::ConnectorContext{
      shared_store, secrets, login_prompter, std::make_shared<org::Provider>(org)});

  // The engine, with its connector and the local disk. It reads its settings itself. Transfers run
  // without a person at hand, so the engine connects without the login prompter: a site that asks
  // for an extra code fails at once instead of waiting for a dialog nobody opened.
  std::shared_ptr<jyr_core::engine::ProfileConnector> connector = app.site_connector();
  if (!connector) {
    auto unattended = std::make_shared<jyr_core::connector::ConnectorContext>(*connector_context);
    unattended->prompter = nullptr;
    connector = std::make_shared<jyr_core::engine::SiteConnector>(std::move(unattended));
  }
  auto engine = jyr_core::engine::Engine::create(connector, shared_store, std::make_shared<jyr_core::fs::LocalFs>());

  // Both subscriptions exist before the engine starts, so they see everything it sends.
  auto forward_rx = std::make_shared<jyr_core::runtime::BroadcastReceiver<jyr_core::engine::EngineEvent>>(
      engine->subscribe());
  app.keep_task(jyr_core::runtime::spawn(
      "engine-events", [&app, forward_rx, weak = std::weak_ptr<jyr_core::engine::Engine>(engine), org] {
        forward_engine_events(app, std::move(*forward_rx), weak, org);
      }));
  auto notice_rx = std::make_shared<jyr_core::runtime::BroadcastReceiver<jyr_core::engine::EngineEvent>>(
      engine->subscribe());

  // Interrupted jobs are queued again before any command can see them.
  if (auto r = engine->start(); !r) {
    engine->shutdown();
    return jyr_core::fail(r.error());
  }

  // The application state.
  auto state = std::make_shared<AppState>();
  state->store = shared_store;
  state->secrets = secrets;
  state->engine = engine;
  state->logs = app.logs();
  state->org = org;
  state->connector = connector_context;
  state->sessions = std::make_shared<SessionRegistry>();
  state->trash = platform::system_trash();
  app.set_state(state);
  // The managed states of the folder watchers and the schedule runner, empty.
  app.managed().manage(std::make_shared<watch::Watchers>());
  app.managed().manage(std::make_shared<schedules::Running>());

  // The organisation sign-in of the last run.
  app.keep_task(jyr_core::runtime::spawn("org-restore", [&app, org] { org::restore_at_start(org, app); }));

  // Completion notices.
  app.keep_task(jyr_core::runtime::spawn("completion-notices", [&app, notice_rx, token = engine->shutdown_token()] {
    notices::run(app, std::move(*notice_rx), token);
  }));

  // The folder watchers of the stored rules, synchronously.
  watch::restart_watchers(app);

  // The schedule runner: its first look comes one pass period after start-up.
  schedules::start_runner(app);

  // Site sync: a first check soon after start-up, then every quarter of an hour.
  sitesync::start_background_task(app);

  // The update checks (the desktop program's updater only).
  updates::start_check_loop(app);
  return {};
}

void report_startup_failure(const CoreError& error, std::FILE* out) {
  std::fprintf(out, "error while starting JYR Transfer: %s\n",
               jyr_core::redact::mask_secrets(error.display()).c_str());
}

}  // namespace jyr_transfer_lib
