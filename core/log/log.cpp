#include "core/log/log.hpp"

#include <cstdio>

#include "core/redact.hpp"

namespace jyr_core::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  for (auto& f : fields) message += " " + f.name + "=" + f.value;
  std::string line = fmt::format("{:<5} {} {}\n", level_name(level), target, redact::mask_secrets(message));
  std::fputs(line.c_str(), stderr);
}

}  // namespace jyr_core::log
