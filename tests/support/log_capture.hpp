#pragma once

// Keeps the log records of a test (at debug and above) while the object lives, then puts the
// logger back.
//
//   jyr_test::LogCapture logs;
//   ... code that logs ...
//   EXPECT_EQ(logs.count(jyr_core::log::Level::Warn, "skipping"), 1u);

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.hpp"

namespace jyr_test {

class LogCapture {
 public:
  struct Line {
    jyr_core::log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Records of the level whose message holds the text.
  std::size_t count(jyr_core::log::Level level, const std::string& text) const;

 private:
  struct Keep;
  std::shared_ptr<Keep> keep_;
  std::shared_ptr<const jyr_core::log::Installation> previous_;
};

}  // namespace jyr_test
