/*
 * Runs real transfers through the engine for benchmarks. The constructor builds store, connector
 * and engine in that order and leaves engine_ null on failure, which ok(), start() and transfer()
 * all turn into false. Host keys are trusted between construction and the first transfer, and
 * start() must come before transfer(), which blocks until the queue is idle. Errors are printed to
 * stderr.
 */
#include "tests/support/engine_run.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/engine/connector.hpp"
#include "core/connector/known_hosts.hpp"
#include "core/fs/local.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"

namespace jyr_test {

using namespace jyr_core;

EngineRun::EngineRun(const std::string& folder, const std::vector<Profile>& profiles,
                     const std::map<std::string, std::string>& secrets,
                     std::shared_ptr<connector::OrgProvider> org) {
  auto opened = store::Store::open(folder);
  if (!opened) {
    std::fprintf(stderr, "engine run: %s\n", opened.error().display().c_str());
    return;
  }
  store_ = std::make_shared<store::Store>(std::move(*opened));
  for (const auto& p : profiles) {
    if (auto saved = store::save_profile(*store_, p, 1); !saved) {
      std::fprintf(stderr, "engine run: profile %s: %s\n", p.id.c_str(), saved.error().display().c_str());
      // The store is already set at this point but the engine is not, so ok() is false although
      // store() is not null.
      return;
    }
  }
  auto kept = std::make_unique<MemorySecretStore>();
  for (const auto& [key, value] : secrets) (void)kept->set(key, value);
  auto ctx = std::make_shared<connector::ConnectorContext>(
      connector::ConnectorContext{store_, std::make_shared<Secrets>(std::move(kept)), nullptr, std::move(org)});
  // Unlike the test application state, this engine gets a SiteConnector over the context, so it
  // uses the saved profiles, secrets and host keys.
  engine_ = engine::Engine::create(std::make_shared<engine::SiteConnector>(ctx), store_,
                                   std::make_shared<fs::LocalFs>());
}

EngineRun::~EngineRun() {
  if (!engine_) return;
  engine_->shutdown();
  // Gives the workers up to 30 s to end before the members are released.
  engine_->wait_workers_ended(std::chrono::seconds(30));
}

void EngineRun::trust_host_key(const std::string& host, std::uint16_t port, const std::string& algorithm,
                               const std::string& fingerprint) {
  if (store_) (void)connector::trust_host_key(*store_, host, port, algorithm, fingerprint, 1);
}

bool EngineRun::start() {
  if (!engine_) return false;
  auto started = engine_->start();
  if (!started) std::fprintf(stderr, "engine run: %s\n", started.error().display().c_str());
  return started.has_value();
}

bool EngineRun::transfer(const std::string& profile_id, TransferDirection direction, const std::string& local,
                         const std::string& remote, bool is_dir) {
  if (!engine_) return false;
  engine::NewTransfer t;
  t.profile_id = profile_id;
  t.direction = direction;
  t.local_path = local;
  t.remote_path = remote;
  t.is_dir = is_dir;
  t.conflict_policy = ConflictPolicy::Overwrite;
  if (auto added = engine_->enqueue({t}); !added) {
    std::fprintf(stderr, "engine run: %s\n", added.error().display().c_str());
    return false;
  }
  // Polls every millisecond, which keeps the error in a measured time small. There is no time
  // limit: the loop ends when the engine is idle or the idle check fails.
  for (;;) {
    auto idle = engine_->is_idle();
    if (!idle) return false;
    if (*idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto jobs = engine::list_jobs(*store_);
  if (!jobs) return false;
  bool all_done = true;
  // Looks at every job in the store's list, not only the one queued above. With three jobs of
  // which one failed, that one is printed and the result is false.
  for (const auto& j : *jobs) {
    if (j.state == engine::JobState::Completed) continue;
    std::fprintf(stderr, "engine run: %s %s: %s\n", std::string(engine::job_state_text(j.state)).c_str(),
                 j.local_path.c_str(), j.error.value_or("").c_str());
    all_done = false;
  }
  (void)engine_->clear_finished();
  return all_done;
}

}  // namespace jyr_test
