#pragma once

#include <string>

namespace jyr_core {

// A new random UUID of version 4 in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

}  // namespace jyr_core
