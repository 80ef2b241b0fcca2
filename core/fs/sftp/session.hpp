#pragma once

// Opening a logged-in SSH session: the client configuration, the host-key check against the known
// hosts, the logins, and the routes (direct, proxied descriptor, jump host).
//
//   auto conn = open_routed_session({ssh_login::Agent{}, ssh_route::Direct{}, host, port, user, known});
//
// The connect phase runs on the caller's thread with libssh in blocking mode under one
// ConnectBudget: the connect time-out bounds the network steps, a login question's wait for the
// person does not count (up to 300 s in all), and a cancel ends it at once. When the budget's
// token fires, each hop's socket is shut down (this phase owns it alone), which ends the libssh
// call that waits on it. The logged-in session then passes to its SshConnection and I/O thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/fs/sftp/connection.hpp"
#include "core/fs/sftp/login.hpp"
#include "core/prompter.hpp"
#include "core/proxy.hpp"
#include "core/runtime/cancel.hpp"
#include "core/runtime/task.hpp"

struct ssh_session_struct;
struct ssh_key_struct;

namespace jyr_core::fs::sftp {

// How long the time a login question waits for the person may stretch a connect, in all.
inline constexpr std::chrono::seconds kQuestionAllowance{300};

// The time a connect may take: `timeout` for the network steps (TCP connect, proxy exchange,
// handshakes, host-key checks, logins), with the clock stopped while a login question waits for
// the person, for at most `allowance` in all. token() fires when the budget runs out or when the
// caller's token fires, whichever comes first.
class ConnectBudget {
 public:
  ConnectBudget(std::chrono::steady_clock::duration timeout, const runtime::CancelToken& cancel,
                std::chrono::steady_clock::duration allowance = kQuestionAllowance);
  ~ConnectBudget();
  ConnectBudget(const ConnectBudget&) = delete;
  ConnectBudget& operator=(const ConnectBudget&) = delete;

  const runtime::CancelToken& token() const { return token_; }
  // True when the time ran out (a cancel by the caller is not that).
  bool ran_out() const;
  // The time the network steps have left (zero once it ran out).
  std::chrono::milliseconds left() const;

  // While one lives, a question waits for the person: the clock stands still.
  class Question {
   public:
    explicit Question(ConnectBudget& budget);
    ~Question();
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

   private:
    ConnectBudget& budget_;
  };

 private:
  struct State;
  void watch();
  runtime::CancelToken caller_;
  runtime::CancelToken token_;
  std::shared_ptr<State> state_;
  runtime::TaskHandle task_;
};

// The standard SSH name of a key's type ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...).
std::string key_algorithm(ssh_key_struct* key);
// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's public blob.
std::string key_fingerprint(ssh_key_struct* key);

// The host-key algorithms to offer: those of keys already trusted for the host first, then the
// library's usual order.
std::string host_key_preference(const std::vector<std::pair<std::string, std::string>>& trusted);

// Checks the presented key of a session whose handshake is done. HostKeyMismatch for a changed
// key of a trusted algorithm; HostKeyUnknown for any other key that is not trusted, naming the
// algorithms the host has trusted keys of (a host that now shows a key of another type).
Result<void> check_server_key(ssh_session_struct* session, const std::string& host, std::uint16_t port,
                              KnownHostsLookup& known);

struct ConnectRequest {
  SshLogin login;
  SshRoute route;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::shared_ptr<KnownHostsLookup> known;
  std::shared_ptr<Prompter> prompter;  // null: nobody can be asked
  // The connect time-out of the network steps (ConnectBudget).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  runtime::CancelToken cancel;  // ends the connect at once: Cancelled
};

// The target's logged-in connection (for a jump route, it holds the jump host's connection).
// When the budget runs out: Connection "timed out connecting to {host}:{port}".
Result<std::shared_ptr<SshConnection>> open_routed_session(ConnectRequest req);

// The keyboard-interactive login (at most 10 replies), answering a lone echo-off password prompt
// with `password` once and everything else through the prompter, whose wait the budget does not
// count and whose cancel ends the login.
Result<bool> auth_keyboard_interactive(ssh_session_struct* session, const std::optional<std::string>& password,
                                       const std::string& server, Prompter* prompter, ConnectBudget& budget);

}  // namespace jyr_core::fs::sftp
