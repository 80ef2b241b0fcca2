#pragma once

#include <string>

#include "core/log/sinks.hpp"

namespace hostile_test {

// The captured records of the level whose message holds the text.
inline std::size_t count_lines(const jyr_core::log::ScopedCapture& logs, jyr_core::log::Level level,
                               const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.level == level && r.message.find(text) != std::string::npos;
  return n;
}

}  // namespace hostile_test
