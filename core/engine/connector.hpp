#pragma once

// How the engine reaches sites: one operation that turns a profile id into a connected backend.
//
//   class MyConnector : public engine::ProfileConnector {
//     Result<std::shared_ptr<fs::FileSystem>> connect_by_id(std::string_view id,
//                                                           const runtime::CancelToken& cancel) override;
//   };
//
// The engine's connection pool asks it for a new connection whenever no fresh pooled one fits,
// and the worker uses it directly only to remove the partial file of a cancelled upload or copy.

#include <memory>
#include <string_view>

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

// A connector for a program that cannot reach sites: every call fails with Connection
// "connections to sites are not available in this build".
class NoConnector final : public ProfileConnector {
 public:
  Result<std::shared_ptr<fs::FileSystem>> connect_by_id(std::string_view profile_id,
                                                        const runtime::CancelToken& cancel) override;
};

}  // namespace jyr_core::engine
