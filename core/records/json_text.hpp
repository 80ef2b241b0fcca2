#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace jyr_core {

// The compact text of a JSON value (no white space between tokens, non-ASCII characters written
// as UTF-8). Fails with Database and the encoder's text when a string is not valid UTF-8.
Result<std::string> write_compact(const Json& value);

}  // namespace jyr_core
