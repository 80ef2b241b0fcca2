#pragma once

// The one way to the organisation server's REST interface, and what every part of the
// organisation service shares around it: the error mapping, the `org` event, the local lock-out,
// the forgetting of a session and the read-only snapshots.
//
//   auto me = org::org_request(*state.org, "GET", "/me");        // {server}/api/v1/me, bearer token
//   if (!me) return fail(me.error());   // Connection, Auth (session ended: locked out), Permission, ...
//
// The session token goes only into the Authorization header of a request to the stored server.
// It is never put into a log line, an error text or an event: texts that the server or the HTTP
// layer hand back have it masked (mask_token).

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/http/client.hpp"
#include "core/records/profile.hpp"
#include "desktop/org/state.hpp"

namespace jyr_core {
class Secrets;
namespace store {
class Store;
}
}  // namespace jyr_core

namespace jyr_transfer_lib::org {

using jyr_core::Json;

// The log target of the organisation service.
inline constexpr const char* kLogTarget = "jyr_transfer_lib::org";

// The organisation client: the whole-request time-out is set on each request
// (Timings::org_request_timeout), the connect time-out is the same.
jyr_core::Result<jyr_core::http::Client> build_org_client();

// The answer body of `method` on "{server}/api/v1{path}" (path begins with "/"), JSON null for an
// empty or unreadable body; the failures: Invalid "no organisation server is set", Connection
// "cannot reach the organisation server: {}" when nothing was sent or no answer came (the 20 s
// time-out included), else the mapping of read_reply (replies.hpp), whose lock-outs run first.
jyr_core::Result<Json> org_request(OrgState& state, std::string_view method, std::string_view path,
                                   const std::optional<Json>& body = std::nullopt);

// The stored server address, or Invalid "no organisation server is set".
jyr_core::Result<std::string> server_url(OrgState& state);

// A client failure as text: its description, then ": " and its cause unless already said.
std::string error_text(const jyr_core::http::Error& error);

// The payload of the page's `org` event; keys in sorted order.
struct OrgEvent {
  Json payload;
  static OrgEvent message(Json message);
  static OrgEvent blocked(std::string reason);
  static OrgEvent sites();
  static OrgEvent session();
};

// Stores the running application: from now on locks, events and background tasks act, and
// activity records start the uploader.
void attach_app(const std::shared_ptr<OrgState>& state, AppHandle& app);
// Forgets the application (it is going): ends the requests in flight and the session's background
// tasks; waits for those who use the application now.
void detach_app(OrgState& state);

// The stored application while the lease lives (null when none is stored); a lease keeps
// detach_app waiting.
class AppLease {
 public:
  explicit AppLease(OrgState& state) : lk_(state.app_mu), app_(state.app) {}
  AppHandle* get() const { return app_; }
  explicit operator bool() const { return app_ != nullptr; }
  AppHandle* operator->() const { return app_; }

 private:
  std::unique_lock<std::recursive_mutex> lk_;
  AppHandle* app_;
};

// Sends the event to the page (blocked and session first wake the remote-access host); dropped
// while no application is stored.
void emit_event(OrgState& state, const OrgEvent& event);

// Forgets the session: background tasks stopped, "org:session" deleted, every managed profile
// deleted, the credential cache and the activity queue emptied, token, user record, AI list,
// levels and device id cleared, the blocked reason set. Address and configuration stay. Never fails.
void clear_session(OrgState& state, const jyr_core::store::Store& store, jyr_core::Secrets& secrets,
                   std::optional<std::string> blocked);

// The local lock-out (a blocked account, an ended session): clear_session with the reason, open
// organisation sessions closed, unfinished organisation transfers cancelled, a warning logged and
// the blocked event sent. Does nothing while no application is stored. Never fails.
void lock(OrgState& state, const std::string& reason);

// Server address, token and device id when signed in and a server is set.
struct SessionSnapshot {
  std::string server_url;
  std::string token;
  std::optional<std::string> device_id;
};
std::optional<SessionSnapshot> session_snapshot(OrgState& state);

// The answer of `org_status`: server_url, config, signed_in, user, department, blocked, levels, ai.
Json status(OrgState& state);

// Unix seconds now.
std::int64_t now_seconds();

}  // namespace jyr_transfer_lib::org
