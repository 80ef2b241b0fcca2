/*
 * Reads message blocks from JSON through the header's Describe specialisations for Block.
 */
#include "desktop/ai/records.hpp"

namespace jyr_transfer_lib::ai {

Result<std::vector<Block>> read_blocks(const Json& value) {
  return jyr_core::json::read_value<std::vector<Block>>(value);
}

}  // namespace jyr_transfer_lib::ai
