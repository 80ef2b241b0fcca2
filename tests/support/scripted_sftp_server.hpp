#pragma once

// An SFTP version 3 server in the test's own process, over a socketpair, for what a real server
// does not do on demand: sizes of 2^63 and more, names with '/', CR or LF in them, a file whose
// reads never end, a folder that contains itself.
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
// kept in memory and read back with file().

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/sftp/sftp_fs.hpp"

namespace jyr_test {

class ScriptedSftpServer {
 public:
  ScriptedSftpServer();
  ~ScriptedSftpServer();
  ScriptedSftpServer(const ScriptedSftpServer&) = delete;
  ScriptedSftpServer& operator=(const ScriptedSftpServer&) = delete;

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

  // A backend over the server (once).
  std::shared_ptr<jyr_core::fs::sftp::SftpFs> connect();

  // ---- what happened ----
  std::vector<std::string> requests() const;
  std::size_t request_count() const;
  std::optional<std::string> file(const std::string& path) const;

 private:
  struct Node {
    bool dir = false;
    std::uint32_t mode = 0;
    std::string content;
    std::optional<std::uint64_t> listed_size;
    bool endless = false;
    bool listing_only = false;
    std::vector<std::string> children;  // names, in the order added
  };
  struct OpenHandle {
    std::string path;
    bool dir = false;
    bool listed = false;
  };

  void serve();
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request);
  // The HANDLE reply of a newly opened file or folder.
  std::vector<std::uint8_t> new_handle(std::uint32_t id, const std::string& path, bool dir);
  // The node a path reaches (through self-containing folders); its own path in `real`.
  Node* resolve(const std::string& path, std::string* real = nullptr);
  void add_node(const std::string& path, Node node);

  int fds_[2] = {-1, -1};
  bool connected_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, OpenHandle> handles_;
  std::uint32_t next_handle_ = 1;
  std::vector<std::string> self_containing_;
  std::vector<std::string> requests_;
};

}  // namespace jyr_test
