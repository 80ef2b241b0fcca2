#pragma once

// An application state for folder sync tests: a real store and an engine that is never started
// (queued jobs stay as the sync leaves them), the system Trash, two WebDAV sites "s1" and "s2" whose connections
// reach one in-memory server each, and the Trash in a folder of the test's own.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/connector/backends.hpp"
#include "core/connector/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "desktop/org/state.hpp"
#include "desktop/platform/trash.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/state.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/trash_home.hpp"

namespace jyr_test {

inline const bool kTrashHomeSet = (trash_sandbox(), true);

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path() / "db");
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<jyr_transfer_lib::AppState>();
    state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    state_->secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
    state_->org = std::make_shared<jyr_transfer_lib::org::OrgState>();
    state_->connector = std::make_shared<jyr_core::connector::ConnectorContext>(
        jyr_core::connector::ConnectorContext{state_->store, state_->secrets, nullptr, nullptr});
    state_->sessions = std::make_shared<jyr_transfer_lib::SessionRegistry>();
    state_->trash = jyr_transfer_lib::platform::system_trash();
    state_->engine = jyr_core::engine::Engine::create(std::make_shared<LocalSiteConnector>(), state_->store,
                                                      std::make_shared<jyr_core::fs::LocalFs>());
    app_ = std::make_unique<TestApp>(state_);
    jyr_core::connector::BackendOverrides o;
    o.webdav = [this](const jyr_core::connector::WebDavParams& p, const jyr_core::runtime::CancelToken&)
        -> jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> { return server(p.host); };
    backends_.emplace(std::move(o));
    save_site("s1");
    save_site("s2");
    std::filesystem::create_directories(local("l"));
    std::filesystem::create_directories(local("r"));
  }

  void TearDown() override {
    if (state_ && state_->engine) {
      state_->engine->shutdown();
      EXPECT_TRUE(state_->engine->wait_workers_ended(std::chrono::seconds(30)));
    }
  }

  // A site (password held for this run) whose connections reach the in-memory server named like it.
  void save_site(const std::string& id, std::uint32_t keep_days = 0, std::optional<std::string> remote_path = {}) {
    jyr_core::Profile p;
    p.id = id;
    p.name = "Site " + id;
    p.protocol = jyr_core::Protocol::Webdav;
    p.host = id;
    p.port = 80;
    p.username = "anon";
    p.auth = jyr_core::auth_mode::Password{};
    p.keep_deleted_days = keep_days;
    p.remote_path = std::move(remote_path);
    auto saved = jyr_core::store::save_profile(*state_->store, p, 1);
    ASSERT_TRUE(saved) << saved.error().display();
    state_->secrets->session_set(jyr_core::secret_keys::profile(id), "pw");
  }

  std::shared_ptr<MemoryFs> server(const std::string& id) {
    std::lock_guard g(mu_);
    auto& fs = servers_[id];
    if (!fs) {
      fs = std::make_shared<MemoryFs>();
      fs->set_label("site " + id);
    }
    return fs;
  }

  // A path in the test's own folder on this computer.
  std::string local(const std::string& rel) const { return (dir_.path() / "disk" / rel).string(); }

  std::vector<jyr_core::engine::TransferJob> jobs() { return *jyr_core::engine::list_jobs(*state_->store); }

  TempDir dir_;
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
  std::unique_ptr<TestApp> app_;
  std::optional<jyr_core::connector::ScopedBackends> backends_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemoryFs>> servers_;
};

}  // namespace jyr_test
