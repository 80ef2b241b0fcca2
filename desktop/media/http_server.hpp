#pragma once

// The loopback HTTP/1.1 server of the media preview: one thread waits on every connection with
// epoll and reads request heads; each complete request is answered by a task of its own, whose
// response the thread then writes out. Requests of one connection are answered one after
// another, and a connection stays open for the next request unless its client asks to close.
//
//   auto server = LoopbackServer::start("/" + token + "/", [&](auto& key, auto& range) {
//     return serve(app, key, range);
//   });
//   std::uint16_t port = (*server)->port();
//
// A local process must not be able to exhaust the program through it: request lines and headers
// are bounded while they are read (HeadLimits), a head must arrive within `head_timeout` of its
// first byte, an idle connection is closed after `idle_timeout`, a client that stops reading its
// answer after `write_timeout`, and at most `max_connections` are kept: at the cap, the
// connection that has waited longest for a request makes way for the new one. The token of the
// prefix is compared in constant time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "desktop/media/request.hpp"

namespace jyr_transfer_lib::media {

struct ServerLimits {
  HeadLimits head;
  std::size_t max_connections = 256;
  std::chrono::milliseconds head_timeout{15000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
};

class LoopbackServer {
 public:
  // The answer to a request for a media key (the target after the prefix, before any "?").
  using Handler = std::function<MediaResponse(const std::string& key, const std::optional<std::string>& range)>;

  // Listens on 127.0.0.1 at a port the system picks; the text of the system's error on failure.
  static tl::expected<std::shared_ptr<LoopbackServer>, std::string> start(std::string prefix, Handler handler,
                                                                           ServerLimits limits = {});
  ~LoopbackServer();  // stops the thread and closes every connection (tests; the program keeps it)
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // The connections open now (for tests).
  std::size_t connections() const;

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// True when `target` begins with `prefix`, compared in constant time over the prefix's length.
bool has_prefix_constant_time(std::string_view target, std::string_view prefix);

}  // namespace jyr_transfer_lib::media
