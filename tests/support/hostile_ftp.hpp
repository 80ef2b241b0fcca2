#pragma once

// A scripted FTP server of the hostile peer (scripts/peers start hostile) for the replies real
// servers do not give on demand: listings with sizes past 2^63 or names no folder can hold,
// names that are not UTF-8, a refused AUTH TLS, a data connection that opens and then stalls.
// By default it answers like FakeFtpServer (USER, PASS, FEAT, EPSV, MLSD, RETR, ...).
//
//   jyr_test::HostileFtp server;
//   server.set_listing("MLSD", "/data", {"type=file;size=4; ok.txt"});
//   server.add_file("/data/ok.txt", "fine");
//   ... connect a client to 127.0.0.1:server.port() ...
//   EXPECT_THAT(server.commands(), Contains("RETR /data/ok.txt"));

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hostile_instance.hpp"

namespace jyr_test {

class HostileFtp {
 public:
  HostileFtp() : server_("ftp") {}

  std::uint16_t port() const { return server_.port(); }

  // The greeting; none: the server accepts the connection and never says a word.
  void set_greeting(std::optional<std::string> text);
  // The feature lines of FEAT (" MLSD" style); none: FEAT answers 502.
  void set_features(std::optional<std::vector<std::string>> lines);
  // The lines LIST or MLSD sends for a path.
  void set_listing(const std::string& verb, const std::string& path, const std::vector<std::string>& lines);
  void add_file(const std::string& path, const std::string& content);
  // Every command of this verb answers with this fixed reply and does nothing else.
  void set_reply(const std::string& verb, const std::string& text);
  // Every command of this verb opens its data connection, says 150, sends `data` (may be empty)
  // and then nothing more until the client's next command.
  void set_stalled_data(const std::string& verb, const std::string& data);

  // Every command line received, in order, as sent.
  std::vector<std::string> commands() const { return server_.request_lines(); }
  std::optional<std::string> file(const std::string& path) const { return server_.read(path); }

 private:
  HostileInstance server_;
};

}  // namespace jyr_test
