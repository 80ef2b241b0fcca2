#include "core/engine/connector.hpp"

namespace jyr_core::engine {

Result<std::shared_ptr<fs::FileSystem>> NoConnector::connect_by_id(std::string_view, const runtime::CancelToken&) {
  return fail(CoreError::connection("connections to sites are not available in this build"));
}

}  // namespace jyr_core::engine
