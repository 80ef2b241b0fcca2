#pragma once

#include <memory>

#include "core/log/store.hpp"

namespace jyr_core::log {

// The program's logging: the filter from JYR_LOG (Filter::from_env_value), then a new, empty
// LogStore, then a console sink on the standard error stream, coloured unless NO_COLOR is set to
// a non-empty value. Installs them as the process-wide logger and returns the store.
std::shared_ptr<LogStore> init_from_env();

// Whether the console is coloured for this value of NO_COLOR (null when unset): yes unless it is
// set and not empty.
bool colour_for_no_color(const char* no_color);

}  // namespace jyr_core::log
