/*
 * Forwards a profile id and cancel token to the connector module over a shared context, or, for
 * programs without sites, fails each call with a Connection error.
 */
#include "core/engine/connector.hpp"

namespace jyr_core::engine {

Result<std::shared_ptr<fs::FileSystem>> SiteConnector::connect_by_id(std::string_view profile_id,
                                                                     const runtime::CancelToken& cancel) {
  return connector::connect_by_id(*ctx_, profile_id, cancel);
}

Result<std::shared_ptr<fs::FileSystem>> NoConnector::connect_by_id(std::string_view, const runtime::CancelToken&) {
  return fail(CoreError::connection("connections to sites are not available in this build"));
}

}  // namespace jyr_core::engine
