#include "core/redact.hpp"

namespace jyr_core::redact {

std::string mask_secrets(std::string_view text) { return std::string(text); }

}  // namespace jyr_core::redact
