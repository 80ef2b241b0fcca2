#pragma once

// The FTP client under FtpFs: one control connection (plain or TLS) and the data connections
// it opens, on the project's TCP and TLS streams. Not safe for concurrent calls: FtpFs holds its
// lock around every command sequence.
//
//   Client c(std::move(stream), settings);
//   auto greeting = c.read_reply();                      // 220
//   auto r = c.command("USER anna");                     // 331
//   auto data = c.open_data("RETR /a.txt", token);       // EPSV/PASV/PORT, then RETR and its 150
//   ... read (*data)->stream() ...
//   auto done = c.finish_data(std::move(*data));         // the 226
//
// A transfer that is broken off (cancel, failing sink or source, failed data stream) leaves
// the server mid-command: abort_transfer() sends ABOR and then NOOP and reads every reply up to
// the NOOP's, so that a late 226 or 426 is never taken as the answer to the next command. When
// that does not succeed in time the client is marked dead (alive() false) and every later
// command fails at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/ftp/reply.hpp"
#include "core/net/stream.hpp"
#include "core/net/tcp.hpp"
#include "core/net/tls.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs::ftp {

enum class DataMode { Active = 0, ExtendedPassive = 1, Passive = 2 };

// Opens the TCP stream of a passive data connection to host:port (the direct connect, or a
// tunnel through the site's proxy).
using DataOpener = std::function<Result<std::unique_ptr<net::Stream>>(const std::string& host, std::uint16_t port,
                                                                      const runtime::CancelToken& token)>;

struct ClientSettings {
  DataMode mode = DataMode::Active;
  // Passive modes: connect to the control connection's peer instead of the address of the reply.
  bool address_workaround = true;
  // Replaces the direct connect for passive data connections; with it set, the host it gets is
  // `data_host` (the FTP server as the proxy knows it), not the peer of the control connection.
  DataOpener opener;
  std::string data_host;
  // Data connections are TLS, with this name checked and the control connection's session offered.
  bool data_tls = false;
  std::string tls_name;
};

// An open data connection and the reply that opened it.
class DataConnection {
 public:
  net::Stream& stream() { return *stream_; }
  const Reply& opened() const { return opened_; }

 private:
  friend class Client;
  std::unique_ptr<net::Stream> stream_;
  Reply opened_;
  bool tls_ = false;
};

class Client {
 public:
  // `control` is connected; `tcp` is the TCP stream under it when there is one that we made
  // ourselves (active mode needs its local address), else null.
  Client(std::unique_ptr<net::Stream> control, net::TcpStream* tcp, ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientSettings& settings() { return settings_; }

  // One reply from the control connection.
  ClientResult<Reply> read_reply();
  // Sends one command line (already checked by command_line) and reads its reply.
  ClientResult<Reply> command(std::string_view line);
  // command, then the reply must have this code (else its ClientError).
  ClientResult<Reply> expect(std::string_view line, int code);
  // command, then the reply must be positive completion (2xx).
  ClientResult<Reply> expect_done(std::string_view line);

  // Puts TLS on the control connection (after AUTH TLS, or at once for implicit TLS).
  ClientResult<void> start_tls(const std::string& server_name);
  bool is_tls() const { return tls_ != nullptr; }
  // The TLS session data connections offer for resumption.
  std::shared_ptr<const net::TlsSession> tls_session() const;
  // True when the last TLS data connection resumed the control connection's session.
  bool last_data_reused() const { return last_data_reused_; }

  // Applies to every wait of the control connection (none: the stream's own rules), and to those
  // of the data connections opened while it is set.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Prepares the data connection in the current mode, sends `line` (RETR, STOR, APPE, LIST,
  // MLSD) and waits for its preliminary reply; the data stream is then ready (TLS included). The
  // token ends the waits for the data connection; commands on the control connection are not
  // raced against it. A failure before the command was sent leaves the control connection in step.
  ClientResult<DataConnection> open_data(std::string_view line, const runtime::CancelToken& token);
  // Ends the data stream (TLS close alert first) and reads the transfer's final reply, which
  // must be positive completion.
  ClientResult<Reply> finish_data(DataConnection data);
  // Ends a transfer that was broken off (see the header comment). Never fails; may mark dead.
  void abort_transfer(DataConnection data);

  // False once the control connection failed or could not be brought back in step.
  bool alive() const { return alive_.load(); }
  // Between commands: marks the client dead when the server has closed the control connection
  // (an idle time-out, a restart), without blocking, so the session is opened again before its
  // next command rather than failing it.
  void check_idle();
  void mark_dead();
  // Ends the control connection (no QUIT).
  void shutdown();

 private:
  ClientResult<std::string> read_line();
  ClientResult<void> send_line(std::string_view line);
  ClientResult<std::unique_ptr<net::Stream>> connect_passive(const runtime::CancelToken& token);
  ClientResult<std::unique_ptr<net::Stream>> accept_active(net::TcpListener& listener, const runtime::CancelToken& token);
  std::string peer_host() const;
  // A wait of a data connection: `limit`, or less to end by the deadline.
  std::chrono::milliseconds data_wait(std::chrono::milliseconds limit) const;
  ClientError fail_control(ClientError err);
  // ABOR and NOOP, then every reply up to the NOOP's; marks the client dead when that fails.
  void resync();

  std::unique_ptr<net::Stream> control_;
  net::TcpStream* tcp_ = nullptr;
  net::TlsStream* tls_ = nullptr;
  ClientSettings settings_;
  std::string buffer_;
  ReplyReader reader_;
  std::atomic<bool> alive_{true};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool last_data_reused_ = false;
  // Commands are not cancellable: they run under a token that never fires.
  runtime::CancelToken quiet_;
};

}  // namespace jyr_core::fs::ftp
