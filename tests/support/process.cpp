/*
 * Starts helper programs for tests and ends them with everything they started. Each child leads
 * its own process group, so signals go to the negative pid and reach its descendants too. A pid_
 * of -1 means there is no child left to signal or reap; running(), wait_for() and stop() all move
 * to that state when they collect the exit status.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace jyr_test {

// argv[0] must be a path, as execve does not search PATH. A program that cannot be executed still
// gives a handle; its status is then 127.
tl::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) return tl::unexpected(std::string("no program"));
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  std::string out = options.output_file.empty() ? "/dev/null" : options.output_file;

  // The argument and environment arrays are built before the fork, because the child of a process
  // with threads should not allocate memory.
  pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(std::string("fork failed: ") + std::strerror(errno));
  // Parent and child both set the group, so it exists whichever runs first: before the program
  // starts, and before stop() can signal it.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The originals close at exec, while the copies made by dup2 do not inherit that flag and stay
    // open. Output is appended to an existing file.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null_in >= 0) ::dup2(null_in, 0);
    if (options.keep_fd >= 0) {
      // Cleared in the child only, so the parent's descriptor keeps its close-on-exec flag.
      int flags = ::fcntl(options.keep_fd, F_GETFD);
      if (flags >= 0) ::fcntl(options.keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far, which can take the whole grace period, before taking over the
    // other one.
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal becomes 128 plus its number, so KILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::kill(-pid_, SIGKILL);  // what it left behind in its group
    // Once reaped, the number may be given to another process and must not be signalled again.
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return status_;
  ::kill(-pid_, SIGTERM);
  if (auto st = wait_for(grace)) return st;
  // Out of grace. KILL cannot be caught or ignored, so the wait that follows needs no limit.
  if (pid_ >= 0) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }
  return status_;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 asks the kernel for a free port, and getsockname tells which. The result is 0 when
  // either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace jyr_test
