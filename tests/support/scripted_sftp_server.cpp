/*
 * Builds the server's tree by sending each change as a command to the hostile peer, then lays an
 * SFTP backend over one loopback TCP connection to it. Paths, names and contents go through wire()
 * first, while sizes and modes are passed as plain numbers.
 */
#include "tests/support/scripted_sftp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace jyr_test {

void ScriptedSftpServer::add_dir(const std::string& path) { server_.call("dir", {{"path", wire(path)}}); }

void ScriptedSftpServer::add_file(const std::string& path, std::string content) {
  server_.call("file", {{"path", wire(path)}, {"content", wire(content)}});
}

void ScriptedSftpServer::add_listing_only(const std::string& dir, std::string name, std::uint32_t mode,
                                          std::uint64_t size) {
  server_.call("listing_only", {{"dir", wire(dir)}, {"name", wire(name)}, {"mode", mode}, {"size", size}});
}

void ScriptedSftpServer::set_listed_size(const std::string& path, std::uint64_t size) {
  server_.call("listed_size", {{"path", wire(path)}, {"size", size}});
}

void ScriptedSftpServer::set_endless(const std::string& path) { server_.call("endless", {{"path", wire(path)}}); }

void ScriptedSftpServer::set_self_containing(const std::string& dir) {
  server_.call("self_containing", {{"path", wire(dir)}});
}

std::shared_ptr<jyr_core::fs::sftp::SftpFs> ScriptedSftpServer::connect() {
  // The flag is set before the socket is tried, so a failed attempt uses up the one connection as
  // well, and later calls return null.
  if (connected_) return nullptr;
  connected_ = true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Turns off Nagle's algorithm, so a small request goes out at once instead of waiting until
  // earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The backend owns the socket from here on.
  auto fs = jyr_core::fs::sftp::over_stream(fd, fd, "sftp://scripted");
  // A backend that could not be set up gives null, just as a failed connect does, so callers have
  // one case to check.
  return fs ? *fs : nullptr;
}

}  // namespace jyr_test
