#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace jyr_core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace", "debug", "info", "warn" or "error".
std::string_view level_name(Level level);

// One named field of a record, its value already in text form.
struct Field {
  std::string name;
  std::string value;
};

// True when a record of this level and target passes the process filter; callers check it
// before they format anything.
bool enabled(Level level, std::string_view target);

// Hands one record to the installed sinks. The message is masked before any sink sees it.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

}  // namespace jyr_core::log

// Logging with a literal target: JYR_INFO("jyr_core::store", "saved profile {}", id);
#define JYR_LOG_AT(lvl, target, ...)                                                 \
  do {                                                                               \
    if (::jyr_core::log::enabled((lvl), (target)))                                   \
      ::jyr_core::log::emit((lvl), (target), ::fmt::format(__VA_ARGS__));            \
  } while (0)
#define JYR_TRACE(target, ...) JYR_LOG_AT(::jyr_core::log::Level::Trace, target, __VA_ARGS__)
#define JYR_DEBUG(target, ...) JYR_LOG_AT(::jyr_core::log::Level::Debug, target, __VA_ARGS__)
#define JYR_INFO(target, ...) JYR_LOG_AT(::jyr_core::log::Level::Info, target, __VA_ARGS__)
#define JYR_WARN(target, ...) JYR_LOG_AT(::jyr_core::log::Level::Warn, target, __VA_ARGS__)
#define JYR_ERROR(target, ...) JYR_LOG_AT(::jyr_core::log::Level::Error, target, __VA_ARGS__)
