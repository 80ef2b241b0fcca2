#pragma once

#include <chrono>

#include "core/runtime/cancel.hpp"

namespace jyr_core::runtime {

// Sleeps for `d` unless the token is cancelled first: true when the full time passed,
// false when the sleep ended early because of a cancel (or the token was cancelled already).
bool sleep_for(const CancelToken& token, std::chrono::steady_clock::duration d);

}  // namespace jyr_core::runtime
