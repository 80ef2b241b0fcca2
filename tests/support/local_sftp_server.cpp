/*
 * Runs the system's sftp-server as a forked child whose stdin and stdout are pipes, and holds the
 * other two ends until a caller takes them or the destructor closes them.
 */
#include "tests/support/local_sftp_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jyr_test {

LocalSftpServer::LocalSftpServer(std::vector<std::string> extra_args) {
  int to_child[2], from_child[2];
  // dup2 clears O_CLOEXEC on 0 and 1, so past execv the server holds just these two and sees end
  // of input once our write end closes.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  std::vector<std::string> args{"/usr/lib/openssh/sftp-server", "-e", "-l", "ERROR"};
  for (auto& a : extra_args) args.push_back(std::move(a));
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (pid_ < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return;
  }
  write_fd_ = to_child[1];
  read_fd_ = from_child[0];
}

LocalSftpServer::~LocalSftpServer() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace jyr_test
