#pragma once

// The transfer queue of an application state whose site "p1" is one scripted backend, as the
// page sees it (queue_add, queue_list), for the tests of hostile servers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/records/profile.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/commands/queue.hpp"
#include "tests/core/engine/engine_fixture.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/temp_dir.hpp"

namespace hostile_test {

using namespace std::chrono_literals;
using jyr_core::Json;

// A site connection that outlives the engine's closing of it: the one scripted server stays
// usable for every job of the test.
class KeptOpen final : public jyr_test::FaultyFs {
 public:
  using FaultyFs::FaultyFs;
  jyr_core::Result<void> close() override { return {}; }
};

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state, its site "p1" and its started engine.
class QueueOver {
 public:
  ~QueueOver() {
    if (state_ && state_->engine) {
      // Jobs still running use the state and the process's globals: wait for them to end.
      state_->engine->shutdown();
      EXPECT_TRUE(state_->engine->wait_workers_ended(std::chrono::seconds(30)));
    }
  }
  // `attempts`: the settings' maxAttempts.
  void start(std::shared_ptr<jyr_core::fs::FileSystem> site, std::uint32_t attempts = 1) {
    connector_->set_site("p1", std::make_shared<KeptOpen>(std::move(site)));
    state_ = jyr_test::stored_app_state(dir_.path() / "data", connector_);
    ASSERT_TRUE(state_);
    ASSERT_TRUE(jyr_core::store::save_profile(*state_->store, engine_test::site_profile("p1", "Hostile"), 1));
    auto s = jyr_core::store::load_settings(*state_->store);
    ASSERT_TRUE(s);
    s->max_attempts = attempts;
    ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, *s));
    ASSERT_TRUE(state_->engine->start());
  }
  Json download(const std::string& remote, const std::filesystem::path& local, bool dir) const {
    return Json{{"profile_id", "p1"}, {"direction", "download"}, {"remote_path", remote},
                {"local_path", local.string()}, {"is_dir", dir}};
  }
  // The queue as the page lists it; fails the test when the list fails.
  Json listed() {
    auto r = jyr_transfer_lib::commands::queue_list(*state_);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : Json::array();
  }
  std::optional<Json> job_of(const std::string& file_name) {
    for (const auto& j : listed())
      if (std::filesystem::path(j["remote_path"].get<std::string>()).filename() == file_name) return j;
    return std::nullopt;
  }
  bool ended(const std::string& file_name, const std::string& state) {
    auto j = job_of(file_name);
    return j && (*j)["state"] == state;
  }

  jyr_test::TempDir dir_;
  std::shared_ptr<jyr_test::LocalSiteConnector> connector_ = std::make_shared<jyr_test::LocalSiteConnector>();
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
};

class HostileQueue : public ::testing::Test, public QueueOver {};

}  // namespace hostile_test
