#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.hpp"

namespace jyr_core::log {

// Prints each record, one line, to a console stream (the standard error stream by default):
// time, level, target and the masked message, with ANSI colours when `colour` is set.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(bool colour, std::FILE* out = stderr) : colour_(colour), out_(out) {}
  void write(const Record& record) override;

 private:
  bool colour_;
  std::FILE* out_;
};

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

// Keeps every record it receives in memory, for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<CapturedRecord> records() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

// Installs a capture sink (alone) for the life of the object, then puts the previous logger back.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = *Filter::parse("trace"));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> records() const { return sink_->records(); }
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<const Installation> previous_;
};

}  // namespace jyr_core::log
