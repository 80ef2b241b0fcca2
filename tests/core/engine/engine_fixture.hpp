/*
 * Gives engine tests a complete engine whose disk and sites are all in memory, with only the
 * database in a temporary directory. A test builds a request with upload() or download(), queues
 * it with add(), then follows the job through its stored row with reaches() and job(). The engine
 * is created but not started, so a test can plant files, faults or settings first. Teardown shuts
 * the engine down and waits until the fixture holds the last reference to it.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/records/profile.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine_test {

using jyr_core::engine::Engine;
using jyr_core::engine::JobState;
using jyr_core::engine::NewTransfer;
using jyr_core::engine::TransferJob;

// Short intervals, so that the scheduler and the ticker run in milliseconds.
inline jyr_core::runtime::Timings fast_timings() {
  jyr_core::runtime::Timings t;
  t.engine_tick = std::chrono::milliseconds(10);
  t.progress_tick = std::chrono::milliseconds(5);
  t.retry_base_delay = std::chrono::milliseconds(0);
  return t;
}

// Waits (bounded) until the condition holds; false when it never did.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The deadline uses the real steady clock, so a test that installs a manual clock for the engine
  // still times out.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts. The condition may run many times and has to bear that.
  return cond();
}

// The pool test spells out a connection key made from these values
// ("Sftp|example.org|22|user|None"), so a change here has to be made there too.
inline jyr_core::Profile site_profile(std::string id, std::string name) {
  jyr_core::Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.protocol = jyr_core::Protocol::Sftp;
  p.host = "example.org";
  p.port = 22;
  p.username = "user";
  p.auth = jyr_core::auth_mode::Password{};
  return p;
}

// An engine over a fresh database, with two in-memory file systems: `local` (this computer) and
// `site` (the site of profile "p1"), and the profile "p2" whose site is `site2`.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    ASSERT_TRUE(jyr_core::store::save_profile(*store_, site_profile("p1", "Site One"), 1));
    ASSERT_TRUE(jyr_core::store::save_profile(*store_, site_profile("p2", "Site Two"), 1));
    connector_->set_site("p1", site_);
    connector_->set_site("p2", site2_);
    engine_ = Engine::create(connector_, store_, local_);
  }
  void TearDown() override {
    // A SetUp that stopped early leaves no engine to shut down.
    if (engine_) engine_->shutdown();
    // Workers hold the engine until they end.
    eventually([&] { return engine_.use_count() == 1; }, std::chrono::seconds(10));
  }

  // Loads, edits and saves the whole record, so whatever f leaves alone keeps its stored value.
  void set_settings(const std::function<void(jyr_core::Settings&)>& f) {
    auto s = jyr_core::store::load_settings(*store_);
    ASSERT_TRUE(s);
    f(*s);
    ASSERT_TRUE(jyr_core::store::save_settings(*store_, *s));
  }

  NewTransfer upload(std::string local, std::string remote) {
    NewTransfer t;
    t.profile_id = "p1";
    t.direction = jyr_core::TransferDirection::Upload;
    t.local_path = std::move(local);
    t.remote_path = std::move(remote);
    return t;
  }
  // Takes the source first, as upload() does, which puts the remote path before the local one
  // here.
  NewTransfer download(std::string remote, std::string local) {
    NewTransfer t;
    t.profile_id = "p1";
    t.direction = jyr_core::TransferDirection::Download;
    t.local_path = std::move(local);
    t.remote_path = std::move(remote);
    return t;
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure a default job comes back and the test goes on.
  TransferJob add(const NewTransfer& t) {
    auto jobs = engine_->enqueue({t});
    EXPECT_TRUE(jobs) << (jobs ? "" : jobs.error().display());
    return jobs && !jobs->empty() ? jobs->front() : TransferJob{};
  }

  TransferJob job(const std::string& id) {
    auto j = jyr_core::engine::load_job(*store_, id);
    EXPECT_TRUE(j) << (j ? "" : j.error().display());
    return j ? *j : TransferJob{};
  }

  // Waits for the job to reach the state.
  bool reaches(const std::string& id, JobState state) {
    // Looks at the database row and not at the engine's memory. The state has to last long enough
    // for a poll every 2 ms to see it, and a failed load just counts as not reached yet.
    return eventually([&] {
      auto j = jyr_core::engine::load_job(*store_, id);
      return j && j->state == state;
    });
  }

  // The statement has to yield a row whose first column is an integer; errors are not reported but
  // dereferenced.
  int count(const std::string& sql) {
    return *store_->with_conn([&](jyr_core::store::Connection& c) {
      return c.prepare(sql)->query_row([](jyr_core::store::Row& r) { return r.get<int>(0); });
    });
  }

  // Members are built in this order and destroyed in reverse: the short timings are set before the
  // rest and outlive it, the engine goes first, and the store goes before its directory.
  jyr_core::runtime::ScopedTimings timings_{fast_timings()};
  jyr_test::TempDir dir_;
  std::shared_ptr<jyr_core::store::Store> store_;
  std::shared_ptr<jyr_test::MemoryFs> local_ = std::make_shared<jyr_test::MemoryFs>();
  std::shared_ptr<jyr_test::MemoryFs> site_ = std::make_shared<jyr_test::MemoryFs>();
  std::shared_ptr<jyr_test::MemoryFs> site2_ = std::make_shared<jyr_test::MemoryFs>();
  std::shared_ptr<jyr_test::LocalSiteConnector> connector_ = std::make_shared<jyr_test::LocalSiteConnector>();
  std::shared_ptr<Engine> engine_;
};

}  // namespace engine_test
