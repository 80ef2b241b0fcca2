#pragma once

// The live link: while signed in, one WebSocket to the organisation server on which it pushes
// short JSON notices (sites changed, this computer signed out, the account blocked, a message).
// The link only reads. It is opened again after a wait of Timings::live_link_delay, growing while
// the server cannot be reached (a GET /me probe before each new attempt), and ends with the
// session's background tasks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/cancel.hpp"
#include "desktop/org/state.hpp"

namespace jyr_transfer_lib::org {

// The WebSocket base of a server address: the first "http" becomes "ws" (https -> wss).
std::string ws_url(std::string_view server_url);

// "{ws base}{path}?token={token}", the token percent-encoded so that "+", "/", "=" or "&" in it
// reach the server as they are. The address holds the token: it never goes into a log line.
std::string socket_address(std::string_view server_url, std::string_view path, std::string_view token);

// A notice of the live link as read from one frame's text.
struct Notice {
  enum class Kind { None, SitesChanged, SignedOut, Blocked, Message };
  Kind kind = Kind::None;
  std::optional<std::string> device_id;  // signed_out: the computer it names
  std::string reason;                    // blocked
  Json message;                          // message
};
// Anything that is not an object with a known text "type" (or a message without "message") is
// Kind::None.
Notice read_notice(std::string_view text);

// The task: runs until `token` is cancelled, the session token is gone, or the probe fails with
// another error than a connection one.
void live_link(const std::shared_ptr<OrgState>& state, const jyr_core::runtime::CancelToken& token);

}  // namespace jyr_transfer_lib::org
