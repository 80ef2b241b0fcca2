/*
 * Keeps a WebSocket to the organisation server open while the device is signed in and acts on the
 * notices that arrive. attempt serves a single connection: it reloads sites, emits messages as
 * events or locks the organisation state. live_link repeats it with growing pauses and asks the
 * server over plain HTTP between attempts whether to go on. A cancelled token ends both.
 */
#include "desktop/org/live.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/net/websocket.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/timings.hpp"
#include "core/text.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/sites.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

namespace {

using jyr_core::CoreError;
using jyr_core::net::WsEvent;
using jyr_core::net::WsFrame;

constexpr const char* kSignedOutReason = "this device was signed out by your department admin";

// The text of a frame: a text frame as it is, the payload of the others when it is UTF-8, a close
// frame's reason.
std::optional<std::string> frame_text(const WsFrame& f) {
  if (f.kind == WsFrame::Kind::Text || f.kind == WsFrame::Kind::Close) return f.data;
  if (jyr_core::text::is_valid_utf8(f.data)) return f.data;
  return std::nullopt;
}

// Null when the app or its state is not available; the caller then skips the reload and keeps the
// link.
std::shared_ptr<jyr_core::store::Store> app_store(OrgState& state) {
  AppLease app(state);
  if (!app) return nullptr;
  auto s = app->state();
  return s ? s->store : nullptr;
}

bool signed_in(OrgState& state) {
  std::lock_guard lk(state.mu);
  return state.session_token.has_value();
}

// One connection from open to close: no error when it ended by a cancel or a lock-out.
jyr_core::Result<void> attempt(const std::shared_ptr<OrgState>& state, const jyr_core::runtime::CancelToken& token) {
  auto server = server_url(*state);
  if (!server) return jyr_core::fail(server.error());
  std::string session;
  {
    std::lock_guard lk(state->mu);
    if (!state->session_token) return jyr_core::fail(CoreError::auth("not signed in"));
    session = *state->session_token;
  }
  auto ws = jyr_core::net::WebSocket::connect(socket_address(*server, "/api/v1/live", session), token);
  if (!ws) {
    if (ws.error().cancelled) return {};
    // The address was built with the session token, so an error text may contain it; it is masked
    // before the text can reach the log.
    return jyr_core::fail(CoreError::connection(mask_token(ws.error().text, session)));
  }
  JYR_INFO(kLogTarget, "organisation: live link open");
  for (;;) {
    // No deadline: the wait ends with a frame, a cancel or the loss of the connection.
    auto ev = (*ws)->next(std::chrono::steady_clock::time_point::max(), token);
    if (ev.kind == WsEvent::Kind::Cancelled) return {};
    if (ev.kind != WsEvent::Kind::Frame) return jyr_core::fail(CoreError::connection("live link closed"));
    auto text = frame_text(ev.frame);
    if (!text) continue;
    auto notice = read_notice(*text);
    switch (notice.kind) {
      case Notice::Kind::None: break;
      case Notice::Kind::SitesChanged: {
        auto store = app_store(*state);
        if (!store) break;
        // A failed reload is only logged, so the link stays open for later notices.
        if (auto r = refresh_sites(*state, *store); !r)
          JYR_WARN(kLogTarget, "organisation: could not reload sites: {}", r.error().display());
        break;
      }
      case Notice::Kind::SignedOut: {
        std::optional<std::string> mine;
        {
          std::lock_guard lk(state->mu);
          mine = state->device_id;
        }
        // The notice names a device; one meant for another device leaves this one signed in.
        if (notice.device_id != mine) break;
        org::lock(*state, kSignedOutReason);
        return {};
      }
      case Notice::Kind::Blocked: org::lock(*state, notice.reason); return {};
      case Notice::Kind::Message: emit_event(*state, OrgEvent::message(std::move(notice.message))); break;
    }
  }
}

}  // namespace

void live_link(const std::shared_ptr<OrgState>& state, const jyr_core::runtime::CancelToken& token) {
  auto delay = jyr_core::runtime::timings().live_link_delay;
  for (;;) {
    if (token.is_cancelled()) return;
    if (auto r = attempt(state, token); r) {
      delay = jyr_core::runtime::timings().live_link_delay;
    } else {
      JYR_DEBUG(kLogTarget, "organisation live link: {}", r.error().display());
    }
    if (token.is_cancelled() || !signed_in(*state)) return;
    const auto t = jyr_core::runtime::timings();
    // The pause is capped apart from the backoff: delay may grow up to live_link_backoff_max, but
    // no single pause exceeds live_link_wait_max.
    if (!jyr_core::runtime::sleep_for(token, std::min(delay, t.live_link_wait_max))) return;
    auto probe = org_request(*state, "GET", "/me");
    if (!probe) {
      // A connection error means the server could not be reached, so the loop goes on with twice
      // the delay: d, 2d, 4d up to the limit. Any other error ends the link for good. A successful
      // probe leaves the delay as it is.
      if (!probe.error().is(CoreError::Kind::Connection)) return;
      delay = std::min(2 * delay, t.live_link_backoff_max);
    }
  }
}

}  // namespace jyr_transfer_lib::org
