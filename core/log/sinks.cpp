/*
 * Turns log records into console lines or into copies held in memory, and swaps the process-wide
 * logger for a capture. The console path escapes the record's text first and adds its own colour
 * codes afterwards, so only those codes reach the terminal unescaped. Captured records are shared
 * between threads under one mutex.
 */
#include "core/log/sinks.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/log/store.hpp"
#include "core/text.hpp"

namespace jyr_core::log {

namespace {

std::string_view level_upper(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

void ConsoleSink::write(const Record& record) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // The time is cut to milliseconds, so the fraction has three digits, or is absent on an exact
  // second.
  const std::string time = format_rfc3339(now);
  // Control characters of the record never reach the terminal as such.
  const std::string target = text::escape_controls(record.target);
  const std::string message = text::escape_controls(record.message);
  std::string line;
  if (colour_) {
    // The colour codes are arguments of their own, outside the padded level, so they do not count
    // towards its width of 5.
    line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", time, level_colour(record.level),
                       level_upper(record.level), target, message);
  } else {
    line = fmt::format("{} {:>5} {}: {}\n", time, level_upper(record.level), target, message);
  }
  // One call per line, so lines of different threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

// Returns a copy made under the lock, so the caller can walk it while other threads log.
std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  previous_ = install(std::move(filter), {sink_});
}

// Nested captures must end in reverse order, since each puts back the logger it found.
ScopedCapture::~ScopedCapture() { restore(std::move(previous_)); }

}  // namespace jyr_core::log
