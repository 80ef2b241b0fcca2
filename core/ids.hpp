#pragma once

#include <string>

namespace jyr_core::ids {

// A random UUID version 4 as lower-case hyphenated text (36 characters), from OpenSSL's
// random generator.
std::string new_uuid_v4();

}  // namespace jyr_core::ids
