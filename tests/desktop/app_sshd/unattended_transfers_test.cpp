// The application's engine against a real OpenSSH server: transfers run with nobody at the window,
// so a site whose login asks for more than the stored password fails the transfer at once with a
// clear error, and nobody is asked; a watched folder's uploads go into folders the site lacks.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connector/known_hosts.hpp"
#include "core/engine/engine.hpp"
#include "core/log/store.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/headless_host.hpp"
#include "desktop/shell/prompter.hpp"
#include "desktop/state.hpp"
#include "desktop/sync/watch.hpp"
#include "core/connector/connector.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::Json;
using jyr_core::engine::JobState;
using namespace jyr_transfer_lib;

// Saves a password site `id` of the sshd peer (`env`) on its port `port_key`, its password held for
// this run and the host keys of `env` trusted.
void save_sshd_site(AppState& state, const std::map<std::string, std::string>& env, const std::string& id,
                    const std::string& name, const std::string& port_key,
                    std::initializer_list<std::pair<const char*, const char*>> keys) {
  const auto port = static_cast<std::uint16_t>(std::stoi(env.at(port_key)));
  jyr_core::Profile p;
  p.id = id;
  p.name = name;
  p.protocol = jyr_core::Protocol::Sftp;
  p.host = "127.0.0.1";
  p.port = port;
  p.username = env.at("SSHD_USER");
  p.auth = jyr_core::auth_mode::Password{};
  ASSERT_TRUE(jyr_core::store::save_profile(*state.store, p, 1));
  state.secrets->session_set("profile:" + id, env.at("SSHD_PASSWORD"));
  for (auto [alg, key] : keys)
    ASSERT_TRUE(jyr_core::connector::trust_host_key(*state.store, "127.0.0.1", port, alg, env.at(key), 0));
}

TEST(UnattendedTransfers, ASiteThatAsksForAnExtraCodeFailsTheTransferWithoutAskingAnyone) {
  auto env = jyr_test::peer_env("sshd");
  ASSERT_TRUE(env) << env.error();
  jyr_test::TempDir tmp;

  // A prompt that reached the page would be answered "cancel" here and counted, so that a
  // transfer that asked fails too, instead of waiting for a person, and the count shows it.
  std::atomic<int> prompts{0};
  platform::HeadlessHost host(tmp.path() / "data");
  auto logs = std::make_shared<jyr_core::log::LogStore>();
  AppHandle app{host, logs};
  host.set_sink([&](std::string_view event, const Json& payload) {
    if (event != "auth-prompt") return;
    ++prompts;
    prompter::answer(*app.prompter()->pending(), payload["id"].get<std::string>(), std::nullopt);
  });
  ASSERT_TRUE(setup_app(app));
  auto state = app.state();
  ASSERT_TRUE(state && state->engine);

  // The site logs in with the password and then asks a keyboard-interactive question. A long
  // connect time-out: a login that waited for an answer would outlast the test.
  auto settings = jyr_core::store::load_settings(*state->store);
  ASSERT_TRUE(settings);
  settings->connect_timeout_secs = 3600;
  ASSERT_TRUE(jyr_core::store::save_settings(*state->store, *settings));
  ASSERT_NO_FATAL_FAILURE(save_sshd_site(*state, *env, "two-step", "Two-step site", "SSHD_PARTIAL_PORT",
                                         {{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"}}));

  auto events = state->engine->subscribe();
  jyr_core::engine::NewTransfer t;
  t.profile_id = "two-step";
  t.direction = jyr_core::TransferDirection::Download;
  t.remote_path = env->at("SSHD_ROOT") + "/anything.txt";
  t.local_path = (tmp.path() / "anything.txt").string();
  auto queued = state->engine->enqueue({t});
  ASSERT_TRUE(queued) << queued.error().display();
  const std::string id = queued->front().id;

  std::optional<jyr_core::engine::TransferJob> ended;
  auto until = std::chrono::steady_clock::now() + 120s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto e = events.recv_for(1s);
    const auto* updated = std::get_if<jyr_core::engine::EngineEvent>(&e);
    if (!updated) continue;
    if (const auto* u = std::get_if<jyr_core::engine::event::JobUpdated>(updated); u && u->job.id == id) {
      if (u->job.state == JobState::Failed || u->job.state == JobState::Completed ||
          u->job.state == JobState::Cancelled || u->job.state == JobState::RetryWait) {
        ended = u->job;
      }
    }
  }
  ASSERT_TRUE(ended) << "the transfer did not end";
  EXPECT_EQ(ended->state, JobState::Failed);
  EXPECT_EQ(ended->error, "authentication failed: the server asks for an extra code; connect from the window to enter it");
  EXPECT_EQ(ended->error_code, "AUTH_FAILED");
  EXPECT_EQ(ended->attempts, 1u);
  EXPECT_EQ(prompts.load(), 0);
}

// A watched folder's upload of css/main.css into a remote css/ that did not exist yet failed for
// ever ("553 Could not create file." on FTP, "no such file" here) and was retried without end.
TEST(UnattendedTransfers, AWatchedFolderUploadsIntoARemoteFolderThatDoesNotExistYet) {
  auto env = jyr_test::peer_env("sshd");
  ASSERT_TRUE(env) << env.error();
  jyr_test::TempDir tmp;
  platform::HeadlessHost host(tmp.path() / "data");
  AppHandle app{host, std::make_shared<jyr_core::log::LogStore>()};
  ASSERT_TRUE(setup_app(app));
  auto state = app.state();
  ASSERT_TRUE(state && state->engine);

  ASSERT_NO_FATAL_FAILURE(save_sshd_site(*state, *env, "site", "Web site", "SSHD_PORT",
                                         {{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"},
                                          {"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}}));

  const std::string remote = env->at("SSHD_ROOT") + "/watched-" + std::to_string(::getpid());
  const auto local = tmp.path() / "site";
  std::filesystem::create_directories(local / "css");
  auto settings = jyr_core::store::load_settings(*state->store);
  ASSERT_TRUE(settings);
  settings->watches = {jyr_core::WatchRule{"w1", local.string(), "site", remote, true, {}}};
  ASSERT_TRUE(jyr_core::store::save_settings(*state->store, *settings));
  watch::restart_watchers(app);
  jyr_test::write_file(local / "css" / "main.css", "body{}");

  std::optional<jyr_core::engine::TransferJob> done;
  auto until = std::chrono::steady_clock::now() + 120s;
  while (!done && std::chrono::steady_clock::now() < until) {
    auto jobs = jyr_core::engine::list_jobs(*state->store);
    ASSERT_TRUE(jobs) << jobs.error().display();
    for (const auto& j : *jobs)
      if (j.remote_path == remote + "/css/main.css" &&
          (j.state == JobState::Completed || j.state == JobState::Failed || j.attempts > 0))
        done = j;
    if (!done) std::this_thread::sleep_for(100ms);
  }
  watch::watch_folders(app, {});
  auto site = jyr_core::connector::connect_by_id(*state->connector, "site");
  ASSERT_TRUE(site) << site.error().display();
  jyr_core::fs::BytesWriter got;
  auto read = (*site)->download(remote + "/css/main.css", 0, got, {});
  (void)(*site)->remove_all(remote);
  (void)(*site)->close();
  ASSERT_TRUE(done) << "the upload was never queued or never ended";
  EXPECT_EQ(done->state, JobState::Completed) << done->error.value_or("");
  EXPECT_EQ(done->attempts, 0u);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(std::string(got.bytes().begin(), got.bytes().end()), "body{}");
}

}  // namespace
