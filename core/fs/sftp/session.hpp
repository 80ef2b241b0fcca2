#pragma once

// Opening a logged-in SSH session: the client configuration, the host-key check against the known
// hosts, the logins, and the routes (direct, proxied descriptor, jump host).
//
//   auto conn = open_routed_session({ssh_login::Agent{}, ssh_route::Direct{}, host, port, user, known});
//
// The connect phase runs on the caller's thread with libssh in blocking mode; one deadline bounds
// all of it (a watchdog shuts the hop's socket down when it passes, which this phase owns alone).
// The logged-in session then passes to its SshConnection and I/O thread.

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

struct ssh_session_struct;
struct ssh_key_struct;

namespace jyr_core::fs::sftp {

// The standard SSH name of a key's type ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...).
std::string key_algorithm(ssh_key_struct* key);
// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's public blob.
std::string key_fingerprint(ssh_key_struct* key);

// The host-key algorithms to offer: those of keys already trusted for the host first, then the
// library's usual order.
std::string host_key_preference(const std::vector<std::pair<std::string, std::string>>& trusted);

// Checks the presented key of a session whose handshake is done. HostKeyUnknown, or
// HostKeyMismatch for a changed key of a trusted algorithm and for a key of an untrusted
// algorithm where the host has trusted keys of other algorithms.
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
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
};

// The target's logged-in connection (for a jump route, it holds the jump host's connection).
// Past the deadline: Connection "timed out connecting to {host}:{port}".
Result<std::shared_ptr<SshConnection>> open_routed_session(ConnectRequest req);

// The keyboard-interactive login (at most 10 replies), answering a lone echo-off password prompt
// with `password` once and everything else through the prompter. Exposed for tests.
Result<bool> auth_keyboard_interactive(ssh_session_struct* session, const std::optional<std::string>& password,
                                       const std::string& server, Prompter* prompter);

}  // namespace jyr_core::fs::sftp
