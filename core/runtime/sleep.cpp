/*
 * Sleeps by waiting on the cancel token and inverting that wait's result.
 */
#include "core/runtime/sleep.hpp"

namespace jyr_core::runtime {

bool sleep_for(const CancelToken& token, std::chrono::steady_clock::duration d) {
  if (token.is_cancelled()) return false;
  return !token.wait_for(d);
}

}  // namespace jyr_core::runtime
