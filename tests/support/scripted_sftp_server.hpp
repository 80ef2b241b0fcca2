#pragma once

// An SFTP version 3 server of the hostile peer (scripts/peers start hostile), spoken raw over a
// TCP connection, for what a real server does not do on demand: sizes of 2^63 and more, names
// with '/', CR or LF in them, a file whose reads never end, a folder that contains itself.
//
//   jyr_test::ScriptedSftpServer server;
//   server.add_dir("/data");
//   server.add_file("/data/ok.txt", "fine");
//   server.add_file("/data/huge.bin", "tiny");
//   server.set_listed_size("/data/huge.bin", std::uint64_t{1} << 63);
//   auto fs = server.connect();          // an SftpFs over the server
//
// Names and paths are the server's bytes. Folders list their children in the order they were
// added. Every request is recorded ("OPENDIR /data", "READ /data/ok.txt 0", ...). Uploads are
// kept and read back with file().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/sftp/sftp_fs.hpp"
#include "tests/support/hostile_instance.hpp"

namespace jyr_test {

class ScriptedSftpServer {
 public:
  ScriptedSftpServer() : server_("sftp") {}

  // ---- the tree (set before the client asks, or between its requests) ----
  void add_dir(const std::string& path);
  void add_file(const std::string& path, std::string content);
  // A child entry the folder's listing carries whatever it is (a name holding '/' or a line end,
  // an empty name): it lists only, and every request on its path fails "no such file".
  void add_listing_only(const std::string& dir, std::string name, std::uint32_t mode, std::uint64_t size = 0);
  // The size that listings and stat give for the file, whatever its content.
  void set_listed_size(const std::string& path, std::uint64_t size);
  // The file's reads never reach its end: every READ answers the bytes asked, all 'x'.
  void set_endless(const std::string& path);
  // Every folder below `dir` is `dir` itself: /loop/a/b/a lists what /loop lists, without end.
  void set_self_containing(const std::string& dir);

  // A backend over a connection to the server (once).
  std::shared_ptr<jyr_core::fs::sftp::SftpFs> connect();

  // ---- what happened ----
  std::vector<std::string> requests() const { return server_.request_lines(); }
  std::size_t request_count() const { return requests().size(); }
  std::optional<std::string> file(const std::string& path) const { return server_.read(path); }

 private:
  HostileInstance server_;
  bool connected_ = false;
};

}  // namespace jyr_test
