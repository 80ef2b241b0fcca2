#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jyr_core::redact {

// Masks FTP PASS arguments, password-like key-value pairs (plain, quoted JSON keys and compound
// names such as client_secret), bearer and basic credentials, URL passwords and private-key
// blocks. Never fails; a text without credentials comes back unchanged.
//
// It fails closed: when the regular-expression engine reports an error (match limit, memory)
// while scanning, everything from the place of the failed search to the end is replaced by
// "[REDACTED]". A private-key block without its END marker is masked to the end of the text.
std::string mask_secrets(std::string_view text);

namespace detail {

// The match limit that mask_secrets gives the engine.
inline constexpr std::uint32_t kMatchLimit = 1'000'000;

// mask_secrets with another match limit, so that the fail-closed path can be exercised.
std::string mask_secrets_with_match_limit(std::string_view text, std::uint32_t match_limit);

}  // namespace detail

}  // namespace jyr_core::redact
