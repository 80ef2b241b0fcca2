#pragma once

// The transfer engine over a database of its own, reaching real servers through the real
// connector: what a user's queue does, for benchmarks against other clients.
//
//   jyr_test::EngineRun run(dir / "data", {profile}, {{"profile:site", "password"}});
//   run.trust_host_key("127.0.0.1", port, "ssh-ed25519", fingerprint);
//   run.start();
//   bool ok = run.transfer("site", TransferDirection::Upload, "/tmp/tree", "/upload/tree", true);

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connector/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/records/profile.hpp"
#include "core/store/store.hpp"

namespace jyr_test {

class EngineRun {
 public:
  // A new database in `folder` holding `profiles`; `secrets` (key to value, such as
  // "profile:{id}") are kept in memory for the connector; `org` answers for managed sites and the
  // user's computers (none: they are refused). Not started.
  EngineRun(const std::string& folder, const std::vector<jyr_core::Profile>& profiles,
            const std::map<std::string, std::string>& secrets = {},
            std::shared_ptr<jyr_core::connector::OrgProvider> org = nullptr);
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // False when the database could not be made or the engine did not start.
  bool ok() const { return engine_ != nullptr; }
  void trust_host_key(const std::string& host, std::uint16_t port, const std::string& algorithm,
                      const std::string& fingerprint);
  // Starts the engine; false when it does not start.
  bool start();

  // Queues one transfer (destination files overwritten) and waits until the queue is idle. True
  // when every job completed; the finished jobs are then cleared.
  bool transfer(const std::string& profile_id, jyr_core::TransferDirection direction, const std::string& local,
                const std::string& remote, bool is_dir);

  const std::shared_ptr<jyr_core::store::Store>& store() const { return store_; }
  const std::shared_ptr<jyr_core::engine::Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<jyr_core::store::Store> store_;
  std::shared_ptr<jyr_core::engine::Engine> engine_;
};

}  // namespace jyr_test
