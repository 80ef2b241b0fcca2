#pragma once

// One logged-in SSH session and the I/O thread that owns it.
//
// After the login the session is handed to SshConnection::start; from then on only its I/O
// thread touches libssh for that session (non-blocking, ssh_event_dopoll). It serves the
// transport and keep-alives and every channel; callers hand it requests through a queue and an
// eventfd and wait for the answers. A cancel ends the caller's wait and the I/O thread drops the
// request when it completes; the shared socket is never shut down for it.
//
// The "sftp" subsystem is a link (link.hpp): the I/O thread hands the server's bytes to the
// receiver itself and writes what the caller queued, so that a reply reaches its waiting caller
// through one hand-off. Byte channels that need a descriptor (a jump host's direct-tcpip tunnel,
// which the next hop's session reads) are bridged to a socketpair: the caller gets one end as a
// plain descriptor, the I/O thread pumps the other.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/sftp/link.hpp"
#include "core/runtime/cancel.hpp"

struct ssh_session_struct;

namespace jyr_core::fs::sftp {

// The receive window each bridged channel grants: 4 MiB, chosen by measurement (the SFTP
// benchmark, bench/sftp_bench.cpp, says why and prints it with its figures).
inline constexpr std::uint32_t kChannelWindow = 4 * 1024 * 1024;

// Intervals of the SSH layer (tests shorten them).
struct SshTimings {
  // An idle session sends a keep-alive after this long without traffic from the server...
  std::chrono::milliseconds keepalive_interval{30'000};
  // ...and ends when this many go unanswered.
  int keepalive_max = 3;
};
SshTimings ssh_timings();
SshTimings set_ssh_timings(const SshTimings& t);

class SshConnection {
 public:
  // Takes over a logged-in session; `upstream` (the jump host's connection whose tunnel carries
  // this one) is kept alive as long as this connection.
  static Result<std::shared_ptr<SshConnection>> start(ssh_session_struct* session, std::string label,
                                                      std::shared_ptr<SshConnection> upstream = nullptr);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // A session channel with the subsystem started (want-reply), as a link to `receiver`.
  Result<std::shared_ptr<Link>> open_subsystem_link(const std::string& name, std::shared_ptr<LinkReceiver> receiver,
                                                    const runtime::CancelToken* cancel = nullptr);
  // A direct-tcpip channel to host:port (originator 127.0.0.1 port 0), bridged.
  Result<int> open_direct_tcpip(const std::string& host, std::uint16_t port,
                                const runtime::CancelToken* cancel = nullptr);
  // Runs one command on an exec channel: stdout and stderr kept up to 1 MiB each (plus at most
  // one chunk), the exit status when the server sent one.
  Result<CommandOutput> run(const std::string& command);
  // A shell on a pty "xterm-256color" of the size given, with its pump.
  Result<TerminalHandle> open_terminal(std::uint32_t cols, std::uint32_t rows);

  // False once the session has ended (or this connection's upstream has).
  bool alive() const;
  // Disconnects (reason 11, by application) and ends the I/O thread. Idempotent, never fails.
  void disconnect();

  struct Impl;

 private:
  explicit SshConnection(std::shared_ptr<Impl> impl, std::shared_ptr<SshConnection> upstream);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<SshConnection> upstream_;
};

}  // namespace jyr_core::fs::sftp
