#pragma once

// Pictures, audio and video of local files and of open sessions, served by URL to the web views:
// through the jyrmedia URI scheme of the window framework, and through a small HTTP/1.1 server on
// 127.0.0.1 that the page falls back to when the scheme fails to load. Both name a file by a
// media key, "{session id}|{path}" (an empty session id for this computer), percent-encoded as
// one URI component, and answer through serve():
//
//   media::register_media(app);                       // states, the scheme and `media_server`
//   auto r = media::serve(app, "%7C%2Fhome%2Fa.png", "bytes=0-");  // 206 with the first 2 MiB
//
// Ranges are capped (an open-ended one at 2 MiB, any at 16 MiB) and whole answers refused above
// 64 MiB, so one request never holds more than that in memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "desktop/media/request.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib {
class AppHandle;
struct AppState;
}  // namespace jyr_transfer_lib

namespace jyr_transfer_lib::media {

inline constexpr const char* kTarget = "jyr_transfer_lib::media";
inline constexpr std::string_view kScheme = "jyrmedia";

inline constexpr std::uint64_t kWholeLimit = 0x4000000;   // 64 MiB

class LoopbackServer;

// The sizes of recently served files, by media key as decoded, each with the time it was found.
// An entry serves while at most 29 whole seconds old; the map is emptied before an insertion
// that finds more than 500 entries.
struct SizeCache {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::uint64_t, Clock::time_point>> entries;
  // The monotonic time; tests move it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The base URL of the running loopback server, empty until the first successful start; the
// server lives as long as the process.
struct HttpServer {
  std::mutex mu;
  std::optional<std::string> url;
  std::shared_ptr<LoopbackServer> server;
};

// A new handle to this computer's disk.
std::shared_ptr<jyr_core::fs::FileSystem> local_fs();

// Answers one request for a media key as it came (still percent-encoded) with its Range value.
// Never fails: every failure is an error response.
MediaResponse serve(AppHandle& app, std::string_view key, const std::optional<std::string>& range);

// The jyrmedia scheme's handler: answers the request from a task of its own, with the key of the
// URI's path (less its leading "/" characters) and its Range header when that is visible ASCII.
void scheme_request(AppHandle& app, const platform::SchemeRequest& request,
                    std::shared_ptr<platform::SchemeResponder> responder);

// The command `media_server`: the base URL of the loopback server, started on the first call.
// A failure rejects the call with the operating system's error text.
jyr_core::Result<jyr_core::Json> media_server(AppState& state);

// Registers the size cache and the server's state, the jyrmedia scheme and the command; before
// the first window opens.
void register_media(AppHandle& app);

}  // namespace jyr_transfer_lib::media
