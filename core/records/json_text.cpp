#include "core/records/json_text.hpp"

#include <nlohmann/json.hpp>

namespace jyr_core {

Result<std::string> write_compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return fail(CoreError::database(e.what()));
  }
}

}  // namespace jyr_core
