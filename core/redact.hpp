#pragma once

#include <string>
#include <string_view>

namespace jyr_core::redact {

// Masks FTP PASS arguments, password-like key-value pairs, bearer and basic credentials,
// URL passwords and private-key blocks. Never fails; a text without credentials comes back unchanged.
std::string mask_secrets(std::string_view text);

}  // namespace jyr_core::redact
