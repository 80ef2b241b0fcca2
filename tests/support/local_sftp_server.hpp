#pragma once

// OpenSSH's sftp-server as a child process on two pipes, for testing the SFTP client alone.
//
//   jyr_test::LocalSftpServer server;            // starts /usr/lib/openssh/sftp-server
//   auto fs = jyr_core::fs::sftp::over_stream(server.read_fd(), server.write_fd(), "local");

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace jyr_test {

class LocalSftpServer {
 public:
  explicit LocalSftpServer(std::vector<std::string> extra_args = {});
  ~LocalSftpServer();
  LocalSftpServer(const LocalSftpServer&) = delete;
  LocalSftpServer& operator=(const LocalSftpServer&) = delete;

  bool started() const { return pid_ > 0; }
  // Our ends, handed over once to whoever takes them (the client closes them).
  int read_fd() { return std::exchange(read_fd_, -1); }
  int write_fd() { return std::exchange(write_fd_, -1); }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace jyr_test
