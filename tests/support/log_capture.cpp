/*
 * Installs a sink that stores log records under a mutex, and restores the previous logger on
 * destruction.
 */
#include "tests/support/log_capture.hpp"

namespace jyr_test {

struct LogCapture::Keep final : jyr_core::log::Sink {
  void write(const jyr_core::log::Record& r) override {
    std::lock_guard lk(mu);
    // Copied into strings, so a kept line doesn't depend on the record's storage.
    lines.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  mutable std::mutex mu;
  std::vector<Line> lines;
};

LogCapture::LogCapture() : keep_(std::make_shared<Keep>()) {
  previous_ = jyr_core::log::install(*jyr_core::log::Filter::parse("debug"), {keep_});
}

LogCapture::~LogCapture() { jyr_core::log::restore(previous_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lk(keep_->mu);
  return keep_->lines;
}

std::size_t LogCapture::count(jyr_core::log::Level level, const std::string& text) const {
  std::size_t n = 0;
  // Each match adds 1; an empty text matches every record of the level.
  for (const auto& l : lines()) n += l.level == level && l.message.find(text) != std::string::npos;
  return n;
}

}  // namespace jyr_test
