/*
 * Runs a command-line program and collects what it prints. start_process hands out the pid and the
 * pipe's read end in a Process; finish_process uses up both, so it is called once for each start,
 * and its pair can go straight to json_reply.
 */
#include "tests/support/piped_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace jyr_test {

Process start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                      const std::vector<std::string>& drop) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool dropped = false;
    // `drop` entries are prefixes: "XDG_" removes every variable starting so. Names in `extra`
    // match whole because of the "=", which keeps a variable from appearing twice.
    for (const auto& d : drop) dropped |= kv.rfind(d, 0) == 0;
    for (const auto& [k, v] : extra) dropped |= kv.rfind(k + "=", 0) == 0;
    if (!dropped) env_text.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<std::string> args_text = argv;
  std::vector<char*> envp, args;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args_text) args.push_back(s.data());
  args.push_back(nullptr);
  Process p;
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    ADD_FAILURE() << "no pipe";
    return p;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  int rc = ::posix_spawnp(&p.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    // The spawn may have left any value in pid after failing; -1 is what finish_process
    // recognises.
    p.pid = -1;
    return p;
  }
  p.out = pipefd[0];
  return p;
}

std::pair<int, std::string> finish_process(Process p) {
  std::string out;
  if (p.pid < 0) return {-1, out};
  char buf[65536];
  // Reads before waiting: a child that fills the pipe blocks until someone reads, and would never
  // exit.
  for (;;) {
    ssize_t n = ::read(p.out, buf, sizeof buf);
    // The end comes when the last write end closes. start_process has closed this process's copy,
    // or the loop would never finish.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p.out);
  int st = 0;
  ::waitpid(p.pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

nlohmann::ordered_json json_reply(const std::pair<int, std::string>& finished, const std::string& what) {
  const auto& [status, out] = finished;
  // A wrong status does not stop the parsing, so the caller still gets any JSON that was printed.
  EXPECT_EQ(status, 0) << what << ": " << out;
  try {
    return nlohmann::ordered_json::parse(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << what << " printed no JSON: " << out;
    return nullptr;
  }
}

}  // namespace jyr_test
