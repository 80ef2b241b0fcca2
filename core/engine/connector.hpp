#pragma once

// How the engine reaches sites: one operation that turns a profile id into a connected backend.
//
//   auto engine = engine::Engine::create(std::make_shared<engine::SiteConnector>(ctx), store, local);
//
// The engine's connection pool asks it for a new connection whenever no fresh pooled one fits,
// and the worker uses it directly only to remove the partial file of a cancelled upload or copy.
// Tests give the engine connectors of their own (tests/support/local_sites.hpp).

#include <memory>
#include <string_view>

#include "core/connector/connector.hpp"
#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::engine {

class ProfileConnector {
 public:
  virtual ~ProfileConnector() = default;

  // Loads the profile with this id and connects to its site, with its secrets; answers a new
  // connected backend that the caller owns (and closes), or NotFound for an unknown profile and
  // the connection's own errors otherwise. May be called from several threads at once. The
  // token is cancelled when the caller no longer waits: the attempt should then end soon with
  // Cancelled (the engine drops and closes whatever arrives late).
  virtual Result<std::shared_ptr<fs::FileSystem>> connect_by_id(std::string_view profile_id,
                                                                const runtime::CancelToken& cancel) = 0;
};

// The program's connector: connector::connect_by_id over the application's connector context.
class SiteConnector final : public ProfileConnector {
 public:
  explicit SiteConnector(std::shared_ptr<const connector::ConnectorContext> ctx) : ctx_(std::move(ctx)) {}
  Result<std::shared_ptr<fs::FileSystem>> connect_by_id(std::string_view profile_id,
                                                        const runtime::CancelToken& cancel) override;

 private:
  std::shared_ptr<const connector::ConnectorContext> ctx_;
};

// A connector for a program that cannot reach sites: every call fails with Connection
// "connections to sites are not available in this build".
class NoConnector final : public ProfileConnector {
 public:
  Result<std::shared_ptr<fs::FileSystem>> connect_by_id(std::string_view profile_id,
                                                        const runtime::CancelToken& cancel) override;
};

}  // namespace jyr_core::engine
