/*
 * Turns a media key into file bytes for the web views. Both entrances end in serve: scheme_request
 * takes the key from a URI and answers through a responder, while media_server starts a
 * LoopbackServer whose handler calls serve. serve decodes the key, picks a file system, finds the
 * size through the shared SizeCache and reads the bytes asked for. register_media must come first,
 * since media_server rejects the call when its HttpServer state is not managed.
 */
#include "desktop/media/media.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/http/http.hpp"
#include "core/fs/local.hpp"
#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/task.hpp"
#include "core/text.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/media/http_server.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::media {

namespace {

// A failure of serve: logged at debug level, then answered as plain text.
MediaResponse failure(int status, std::string_view message) {
  JYR_DEBUG(kTarget, "media preview: {}", message);
  return error_response(status, message);
}

MediaResponse unsatisfiable(std::uint64_t size) {
  MediaResponse r;
  r.status = 416;
  r.headers = {{"content-range", fmt::format("bytes */{}", size)}, {"access-control-allow-origin", "*"}};
  return r;
}

std::shared_ptr<SizeCache> size_cache(AppHandle& app) {
  auto cache = app.managed().get<SizeCache>();
  if (!cache) {
    app.managed().manage(std::make_shared<SizeCache>());
    cache = app.managed().get<SizeCache>();
  }
  return cache;
}

std::optional<std::uint64_t> cached_size(SizeCache& cache, const std::string& key) {
  std::lock_guard lk(cache.mu);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  // The cast drops fractions: an entry 29.9 seconds old counts as 29 and still serves, one of 30
  // seconds does not. A stale entry stays in the map until remember_size replaces or clears it.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(cache.now() - it->second.second).count();
  if (age > 29) return std::nullopt;
  return it->second.first;
}

void remember_size(SizeCache& cache, const std::string& key, std::uint64_t size) {
  std::lock_guard lk(cache.mu);
  // The map can reach 501 entries: an insertion that finds 500 passes this test, and the next one
  // starts from an empty map. A lost entry only costs another stat.
  if (cache.entries.size() > 500) cache.entries.clear();
  cache.entries[key] = {size, cache.now()};
}

// The 64 hexadecimal digits of two random version-4 UUIDs.
std::string new_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    std::string u = jyr_core::ids::new_uuid_v4();
    // The text of a UUID has 36 characters, four of them dashes, so each round adds 32 digits.
    std::erase(u, '-');
    token += u;
  }
  return token;
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// The path of a jyrmedia URI, without its query or fragment, less its leading "/" characters.
std::string scheme_key(std::string_view uri) {
  auto colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace

std::shared_ptr<jyr_core::fs::FileSystem> local_fs() { return std::make_shared<jyr_core::fs::LocalFs>(); }

MediaResponse serve(AppHandle& app, std::string_view key, const std::optional<std::string>& range) {
  // 1-2. The key: a session id and a path.
  std::string decoded = jyr_core::fs::http::percent_decode(key);
  if (!jyr_core::text::is_valid_utf8(decoded)) return failure(400, "bad address");
  // The first bar separates, so the path may contain others: "|/a|b.png" is an empty session id
  // and the path "/a|b.png".
  auto bar = decoded.find('|');
  if (bar == std::string::npos) return failure(400, "bad address");
  std::string session_id = decoded.substr(0, bar);
  std::string path = decoded.substr(bar + 1);
  // 3. Only what the page can show.
  auto mime = mime_type(path);
  if (!mime) return failure(415, "not a previewable file");
  // 4-5. This computer's disk, or the open session's backend.
  std::shared_ptr<jyr_core::fs::FileSystem> fs;
  if (session_id.empty()) {
    fs = local_fs();
  } else {
    auto state = app.state();
    std::optional<Session> session = state && state->sessions ? state->sessions->get(session_id) : std::nullopt;
    if (!session) return failure(410, "this session is no longer connected");
    fs = session->fs;
    auto normal = jyr_core::paths::normalize_remote(path);
    if (!normal) return failure(400, normal.error().display());
    path = std::move(*normal);
  }
  // 6. The size, from the cache while it is fresh.
  auto cache = size_cache(app);
  // The cache key is the whole decoded text, session id included, so equal paths of two sessions
  // stay apart.
  std::optional<std::uint64_t> size = cached_size(*cache, decoded);
  if (!size) {
    auto entry = fs->stat(path);
    if (!entry) return failure(502, entry.error().display());
    if (!*entry) return failure(404, "file not found");
    size = (*entry)->size;
    remember_size(*cache, decoded, *size);
  }
  // 7. The bytes asked for.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool partial = false;
  if (range) {
    auto r = parse_range(*range, *size);
    // parse_range gives nothing for a malformed range as well as for one past the end, so both are
    // answered with 416 and the size.
    if (!r) return unsatisfiable(*size);
    std::tie(start, end) = *r;
    partial = true;
  } else {
    if (*size > kWholeLimit) return failure(413, "file is too large to preview whole");
    end = *size == 0 ? 0 : *size - 1;
  }
  // 8. Read them.
  MediaResponse out;
  // Both ends are inclusive, so 0 to 99 reads 100 bytes. An empty file is skipped because its
  // start and end are both 0, which would ask for one byte.
  if (*size != 0) {
    auto bytes = fs->read_range(path, start, end - start + 1);
    if (!bytes) return failure(502, bytes.error().display());
    out.body = std::move(*bytes);
  }
  // 9. The answer.
  out.status = partial ? 206 : 200;
  out.headers = {{"content-type", std::string(*mime)},
                 {"accept-ranges", "bytes"},
                 {"content-length", std::to_string(out.body.size())},
                 {"cache-control", "no-store"},
                 {"access-control-allow-origin", "*"}};
  if (partial) {
    // Counted from the bytes really read, as the file may have shrunk since its size was cached:
    // start 100 with 50 bytes gives "bytes 100-149".
    std::uint64_t last = out.body.empty() ? start : start + out.body.size() - 1;
    out.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", start, last, *size));
  }
  return out;
}

jyr_core::Result<jyr_core::Json> media_server(AppState& state) {
  AppHandle& app = *state.app;
  auto server = app.managed().get<HttpServer>();
  if (!server) throw commands::TextRejection("the media server is not available");
  // Held while the server starts, so calls at the same time share one server and one URL. After a
  // failure url is still empty, and the next call tries again.
  std::lock_guard lk(server->mu);
  if (server->url) return jyr_core::Json(*server->url);
  std::string token = new_token();
  std::string prefix = "/" + token + "/";
  // The handler keeps this pointer as long as the server runs, so the AppHandle must outlive it.
  AppHandle* handle = &app;
  auto started = LoopbackServer::start(prefix, [handle](const std::string& key, const std::optional<std::string>& range) {
    return serve(*handle, key, range);
  });
  if (!started) throw commands::TextRejection(started.error());
  server->server = std::move(*started);
  server->url = fmt::format("http://127.0.0.1:{}/{}", server->server->port(), token);
  return jyr_core::Json(*server->url);
}

void scheme_request(AppHandle& app, const platform::SchemeRequest& request,
                    std::shared_ptr<platform::SchemeResponder> responder) {
  AppHandle* handle = &app;
  // The request and the responder are copied into the task, which may run after this function has
  // returned. The AppHandle is only pointed to and must still exist then.
  jyr_core::runtime::spawn("media scheme request", [handle, request, responder] {
    std::string key = scheme_key(request.uri);
    std::optional<std::string> range;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // The last Range header counts. One with other characters clears the range, and serve then
      // treats the request as one for the whole file.
      if (lower == "range") range = visible_ascii(value) ? std::optional<std::string>(value) : std::nullopt;
    }
    MediaResponse r = serve(*handle, key, range);
    platform::SchemeResponse out;
    out.status = r.status;
    out.content_type.clear();
    for (auto& [name, value] : r.headers) {
      if (name == "content-type") out.content_type = value;
      out.headers.emplace_back(name, value);
    }
    out.body = std::move(r.body);
    responder->respond(std::move(out));
  }).detach();
}

void register_media(AppHandle& app) {
  // The states come before the scheme and the command, so the first request already finds them.
  app.managed().manage(std::make_shared<SizeCache>());
  app.managed().manage(std::make_shared<HttpServer>());
  app.host().register_scheme(std::string(kScheme), [&app](const platform::SchemeRequest& request, auto responder) {
    scheme_request(app, request, std::move(responder));
  });
  app.registry().add("media_server", &media_server);
}

}  // namespace jyr_transfer_lib::media
