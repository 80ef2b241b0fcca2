#pragma once

// Sets (or, with nothing, removes) an environment variable for the life of the value, and puts
// back what was there before.
//
//   jyr_test::EnvVar home("HOME", "/home/u");
//   jyr_test::EnvVar gone("XDG_DATA_HOME", std::nullopt);
#include <cstdlib>
#include <optional>
#include <string>

namespace jyr_test {

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace jyr_test
