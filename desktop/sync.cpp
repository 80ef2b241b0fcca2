/*
 * Chooses the backend for one side of folder work: a local file system object when the endpoint
 * has no profile, otherwise a connection the connector opens by profile id under the caller's
 * token.
 */
#include "desktop/sync.hpp"

#include "core/connector/connector.hpp"
#include "core/fs/local.hpp"

namespace jyr_transfer_lib::sync {

jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> open_endpoint(AppState& state,
                                                                          const jyr_core::Endpoint& endpoint,
                                                                          const jyr_core::runtime::CancelToken& token) {
  if (!endpoint.profile_id) return std::make_shared<jyr_core::fs::local::LocalFs>();
  return jyr_core::connector::connect_by_id(*state.connector, *endpoint.profile_id, token);
}

}  // namespace jyr_transfer_lib::sync
