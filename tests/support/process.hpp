#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

// A child program of a test, in a process group of its own: destroying the handle ends the
// group (TERM, then KILL after a grace period), so whatever the child started goes too.
//
//   auto p = jyr_test::ChildProcess::start({"/usr/bin/Xvfb", "-displayfd", "3"}, env, {.keep_fd = 3});
namespace jyr_test {

class ChildProcess {
 public:
  struct Options {
    // The environment: these variables are set (an empty value removes one) over this process's own.
    std::map<std::string, std::string> env;
    // A descriptor of this process that the child keeps under the same number.
    int keep_fd = -1;
    // Where the child's standard output and error go; the null device when empty.
    std::string output_file;
  };

  static tl::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv, Options options);

  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // True while the child has not ended.
  bool running();
  // Ends the child's process group and reaps the child; its exit status when it had one.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the child to end by itself; its status, or nothing when the time ran out.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace jyr_test
