/*
 * Reads both environment variables once, at the call, and shares one store between the installed
 * logger and the caller.
 */
#include "core/log/setup.hpp"

#include <cstdlib>

#include "core/log/sinks.hpp"

namespace jyr_core::log {

std::shared_ptr<LogStore> init_from_env() {
  Filter filter = Filter::from_env_value(std::getenv("JYR_LOG"));
  const bool colour = colour_for_no_color(std::getenv("NO_COLOR"));
  auto store = std::make_shared<LogStore>();
  install(std::move(filter), {store, std::make_shared<ConsoleSink>(colour)});
  return store;
}

// A value of "0" is not empty, so it turns colours off too.
bool colour_for_no_color(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

}  // namespace jyr_core::log
