#pragma once

// The organisation state: one object for the life of the process, shared by reference counting
// and reachable from AppState. Five independent locks guard its parts; none is taken while another
// is held, and none is held across a request or a wait.
//
//   main data        mu           server address, session, configuration, user record, levels, lists
//   credentials      creds_mu     the site-credential cache (provider.hpp)
//   activity         activity_mu  activity entries waiting for upload (activity.hpp)
//   background work  tasks_mu     the cancel token of the session's background tasks
//   application      app_mu       the running application, stored by the sign-in restore at start
//
// Signed in means: a session token and a user record are both present. Until the application is
// stored, locking out, events and background tasks do nothing, and the access hooks queue activity
// without an uploader.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs/http/client.hpp"
#include "core/runtime/cancel.hpp"
#include "desktop/org/replies.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::org {

// A login of a department site as the server handed it out, with the monotonic time it was fetched.
struct CachedCredential {
  std::string username;
  std::string secret;
  std::chrono::steady_clock::time_point fetched;
};

struct OrgState {
  // The organisation HTTP client, built at setup (requests carry the whole-request time-out).
  jyr_core::http::Client client;
  // Cancelled when the application goes: requests in flight and the uploader's wait end at once.
  jyr_core::runtime::CancelToken stop;

  // Main data.
  std::mutex mu;
  std::optional<std::string> server_url;
  std::optional<std::string> session_token;
  std::optional<std::string> device_id;
  std::optional<std::string> blocked;
  std::optional<nlohmann::ordered_json> config;  // the answer of GET /config
  std::optional<nlohmann::ordered_json> user;    // the answer of GET /me
  // Organisation site profile id ("org:" + site id) -> level.
  std::map<std::string, AccessLevel, std::less<>> levels;
  std::vector<nlohmann::ordered_json> ai;     // the organisation's AI connections
  std::vector<nlohmann::ordered_json> sites;  // the elements of the last GET /sites answer
  // Starts (or wakes) the activity uploader; empty until the application is stored.
  std::function<void()> start_uploader;

  // Site credentials by full profile id.
  std::mutex creds_mu;
  std::map<std::string, CachedCredential, std::less<>> creds;

  // Activity entries, oldest first. An entry leaves the queue when the server has accepted it, or
  // when the session ends. `activity_epoch` counts the clearings, so an upload that was in flight
  // while the session ended never removes entries of the next one; `upload_pending` is true while
  // the one uploader is scheduled or sending.
  std::mutex activity_mu;
  std::vector<nlohmann::ordered_json> activity;
  std::uint64_t activity_epoch = 0;
  bool upload_pending = false;

  // The token of the running session's background tasks.
  std::mutex tasks_mu;
  std::optional<jyr_core::runtime::CancelToken> tasks;

  // The running application. Whoever uses it holds app_mu (recursive: a lock-out sends an event)
  // for as long, so that detaching it when the application goes waits for them.
  std::recursive_mutex app_mu;
  AppHandle* app = nullptr;
};

}  // namespace jyr_transfer_lib::org
