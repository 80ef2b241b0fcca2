/*
 * Answers HTTP requests on a loopback port, with one epoll loop that alone touches the connection
 * table. A connection goes from Reading through Serving to Writing and back: on_readable collects
 * bytes, next_request cuts off a complete head and spawns a task, answer builds the response
 * there, and take_done with on_writable sends it. Tasks hand over their results through the locked
 * done queue and the eventfd behind wake. They know a connection by its id, and ids are not
 * reused, so a late answer to a closed connection is simply dropped.
 */
#include "desktop/media/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/log/log.hpp"
#include "core/runtime/task.hpp"

namespace jyr_transfer_lib::media {

namespace {

using Clock = std::chrono::steady_clock;

// epoll returns these ids in data.u64 beside those of connections. next_id starts at 2, so no
// connection can be taken for the listener or the eventfd.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

std::string system_error(int err) { return std::strerror(err); }

struct Conn {
  int fd = -1;
  enum class State { Reading, Serving, Writing } state = State::Reading;
  std::string in;
  bool head_started = false;  // bytes of the next request have come
  Clock::time_point since;    // Reading: since the wait or the head began; Writing: last progress
  bool close_after = false;
  bool peer_closed = false;  // the client ended its side: answer what came, then close
  std::string head_out;
  std::vector<std::uint8_t> body_out;
  std::size_t sent = 0;  // of head_out, then of body_out
};

// A finished answer on its way from a task to the loop. It carries an id, since the connection may
// close while the answer is made.
struct Done {
  std::uint64_t id;
  std::string head;
  std::vector<std::uint8_t> body;
  bool close;
};

}  // namespace

bool has_prefix_constant_time(std::string_view target, std::string_view prefix) {
  // This test must come first, as CRYPTO_memcmp reads prefix.size() bytes of both. The comparison
  // then takes the same time wherever the bytes differ.
  if (target.size() < prefix.size()) return false;
  return CRYPTO_memcmp(target.data(), prefix.data(), prefix.size()) == 0;
}

// Each answer task holds a shared reference, so wake_fd stays open until the last of them has
// called wake, even when the server object is already gone.
struct LoopbackServer::Impl : std::enable_shared_from_this<LoopbackServer::Impl> {
  std::string prefix;
  Handler handler;
  ServerLimits limits;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  jyr_core::runtime::TaskHandle loop_task;

  std::unordered_map<std::uint64_t, Conn> conns;  // the loop thread only
  std::uint64_t next_id = 2;
  // Repeats conns.size() for other threads, which may not read the map; stored after each
  // insertion and removal.
  std::atomic<std::size_t> open_count{0};

  std::mutex done_mu;
  std::deque<Done> done;

  ~Impl() {
    for (int fd : {listen_fd, epoll_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void watch(std::uint64_t id, int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    (void)::epoll_ctl(epoll_fd, op, fd, &ev);
  }

  // Destroys the Conn, so a reference to it is dead afterwards: callers return at once or look the
  // id up again. An unknown id is ignored.
  void close_conn(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    conns.erase(it);
    open_count.store(conns.size());
  }

  // The connection that has waited longest for a request, if any is waiting.
  std::optional<std::uint64_t> longest_waiting() const {
    std::optional<std::uint64_t> best;
    Clock::time_point when{};
    for (const auto& [id, c] : conns) {
      if (c.state != Conn::State::Reading) continue;
      if (!best || c.since < when) {
        best = id;
        when = c.since;
      }
    }
    return best;
  }

  void accept_all() {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room by the longest wait, then take the next one.
          if (auto id = longest_waiting()) {
            close_conn(*id);
            continue;
          }
        }
        return;  // EAGAIN, or an error that only skips that connection
      }
      if (conns.size() >= limits.max_connections) {
        // With the default cap of 256 and all 256 being answered or written to, none is waiting,
        // and the new connection is closed instead of cutting off an answer.
        auto id = longest_waiting();
        if (!id) {
          ::close(fd);
          continue;
        }
        close_conn(*id);
      }
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::uint64_t id = next_id++;
      Conn c;
      c.fd = fd;
      c.since = Clock::now();
      conns.emplace(id, std::move(c));
      open_count.store(conns.size());
      watch(id, fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
  }

  void on_readable(std::uint64_t id, Conn& c) {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        // Never more than one head's worth waits in memory.
        if (c.in.size() > limits.head.max_head_bytes + limits.head.line_bytes) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        close_conn(id);  // a read error: no reply
        return;
      }
      c.peer_closed = true;
      break;
    }
    // This may close the connection and destroy c, hence the new lookup below instead of a test of
    // c.peer_closed.
    next_request(id, c);
    // End of stream before a request was complete: no reply.
    auto it = conns.find(id);
    if (it != conns.end() && it->second.peer_closed && it->second.state == Conn::State::Reading) close_conn(id);
  }

  // Starts the next request of a reading connection when its head is complete.
  void next_request(std::uint64_t id, Conn& c) {
    if (c.state != Conn::State::Reading || c.in.empty()) return;
    // The clock restarts only at the first byte of a head, so a client sending one byte at a time
    // cannot stretch head_timeout.
    if (!c.head_started) {
      c.head_started = true;
      c.since = Clock::now();
    }
    HeadRead r = read_head(c.in, limits.head);
    if (r.outcome == HeadOutcome::NeedMore) return;
    if (r.outcome == HeadOutcome::Drop) {
      close_conn(id);
      return;
    }
    c.in.erase(0, r.consumed);
    c.state = Conn::State::Serving;
    watch(id, c.fd, 0, EPOLL_CTL_MOD);  // only a hang-up is reported while the answer is made
    auto self = shared_from_this();
    // The task gets the id and its own head, not c, which the loop may destroy while the handler
    // runs.
    jyr_core::runtime::spawn("media request", [self, id, head = std::move(r.head)] {
      self->answer(id, head);
    }).detach();
  }

  // On a task: the response to one request, handed back to the loop.
  void answer(std::uint64_t id, const RequestHead& head) {
    bool method_ok = head.method == "GET" || head.method == "HEAD";
    MediaResponse response;
    if (method_ok && has_prefix_constant_time(head.target, prefix)) {
      std::string_view rest = std::string_view(head.target).substr(prefix.size());
      // With the prefix "/t/" and the target "/t/%7Ca.png?v=1" the key is "%7Ca.png". Without a
      // "?" find gives npos, and substr keeps everything.
      std::string key(rest.substr(0, rest.find('?')));
      try {
        response = handler(key, head.range);
      } catch (const std::exception& e) {
        JYR_ERROR("jyr_transfer_lib::media", "media preview: {}", e.what());
        response = error_response(502, "the file could not be read");
      }
    } else {
      response = error_response(404, "not found");
    }
    // The head is built while the body is still in response, so a HEAD request is told the length
    // that GET would have, though no body follows.
    Done d{id, response_head(response, head.close), {}, head.close};
    if (head.method != "HEAD") d.body = std::move(response.body);
    {
      std::lock_guard lk(done_mu);
      done.push_back(std::move(d));
    }
    // This comes after the push: an earlier wake could be used up by take_done while the queue is
    // still empty, and the answer would then wait for another one.
    wake();
  }

  void take_done() {
    // Reading resets the eventfd, which epoll would otherwise report on every pass. It comes
    // before the swap, so an answer pushed in between raises a new event and is not left behind.
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
    std::deque<Done> batch;
    {
      std::lock_guard lk(done_mu);
      batch.swap(done);
    }
    for (auto& d : batch) {
      auto it = conns.find(d.id);
      if (it == conns.end()) continue;  // the client went meanwhile
      Conn& c = it->second;
      c.state = Conn::State::Writing;
      c.head_out = std::move(d.head);
      c.body_out = std::move(d.body);
      c.sent = 0;
      c.close_after = d.close || c.peer_closed;
      c.since = Clock::now();
      // The watch is set before the first write, so the loop is told to go on if the socket fills.
      // Set afterwards, it would replace the EPOLLIN watch of an answer already sent whole.
      watch(d.id, c.fd, EPOLLOUT, EPOLL_CTL_MOD);
      on_writable(d.id, c);
    }
  }

  void on_writable(std::uint64_t id, Conn& c) {
    std::size_t total = c.head_out.size() + c.body_out.size();
    while (c.sent < total) {
      iovec parts[2];
      int n_parts = 0;
      // With a head of 100 bytes and a body of 1000, sent = 40 gives head bytes 40 to 99 and the
      // whole body; sent = 300 gives the 800 body bytes from offset 200.
      if (c.sent < c.head_out.size()) {
        parts[n_parts++] = {c.head_out.data() + c.sent, c.head_out.size() - c.sent};
        if (!c.body_out.empty()) parts[n_parts++] = {c.body_out.data(), c.body_out.size()};
      } else {
        std::size_t at = c.sent - c.head_out.size();
        parts[n_parts++] = {c.body_out.data() + at, c.body_out.size() - at};
      }
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<std::size_t>(n_parts);
      ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        // Progress restarts the clock, so write_timeout bounds a stall and not the whole transfer.
        c.since = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_conn(id);  // a write error ends the connection
      return;
    }
    if (c.close_after) {
      close_conn(id);
      return;
    }
    // The state goes back to Reading before next_request, which returns at once in other states.
    // That call is needed because epoll does not report bytes that are already in c.in.
    c.state = Conn::State::Reading;
    c.head_out.clear();
    c.body_out = {};
    c.head_started = false;
    c.since = Clock::now();
    watch(id, c.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    next_request(id, c);  // a request that came along with the last one
  }

  // Serving has no time limit here, so a slow handler is waited for. The ids are collected first
  // because close_conn erases from the map being walked.
  void sweep(Clock::time_point now) {
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : conns) {
      auto waited = now - c.since;
      bool out = (c.state == Conn::State::Reading && !c.head_started && waited > limits.idle_timeout) ||
                 (c.state == Conn::State::Reading && c.head_started && waited > limits.head_timeout) ||
                 (c.state == Conn::State::Writing && waited > limits.write_timeout);
      if (out) expired.push_back(id);
    }
    for (auto id : expired) close_conn(id);
  }

  void run() {
    epoll_event events[128];
    while (!stop.load()) {
      // The 200 ms bound lets sweep run and stop be seen when no event comes, so a timeout may be
      // noticed that much late.
      int n = ::epoll_wait(epoll_fd, events, 128, 200);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          accept_all();
          continue;
        }
        if (id == kWakeId) {
          take_done();
          continue;
        }
        // An earlier event of the same batch may have closed this connection, for example
        // accept_all making room.
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Conn& c = it->second;
        std::uint32_t ev = events[i].events;
        if (c.state == Conn::State::Reading && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
          on_readable(id, c);
        } else if (c.state == Conn::State::Writing && (ev & EPOLLOUT)) {
          on_writable(id, c);
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
          close_conn(id);
        }
      }
      sweep(Clock::now());
    }
    std::vector<std::uint64_t> all;
    for (const auto& [id, c] : conns) all.push_back(id);
    for (auto id : all) close_conn(id);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop is set before the wake, so the woken loop sees it. After the join the loop has closed its
// connections and no longer uses its raw pointer to Impl.
LoopbackServer::~LoopbackServer() {
  impl_->stop.store(true);
  impl_->wake();
  impl_->loop_task.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::size_t LoopbackServer::connections() const { return impl_->open_count.load(); }

tl::expected<std::shared_ptr<LoopbackServer>, std::string> LoopbackServer::start(std::string prefix, Handler handler,
                                                                                  ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->prefix = std::move(prefix);
  impl->handler = std::move(handler);
  impl->limits = limits;
  // From here on a failed return drops the unique_ptr, and ~Impl closes the descriptors opened so
  // far.
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return tl::unexpected(system_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return tl::unexpected(system_error(errno));
  if (::listen(impl->listen_fd, SOMAXCONN) != 0) return tl::unexpected(system_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return tl::unexpected(system_error(errno));
  impl->port = ntohs(addr.sin_port);
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->epoll_fd < 0 || impl->wake_fd < 0) return tl::unexpected(system_error(errno));
  impl->watch(kListenerId, impl->listen_fd, EPOLLIN, EPOLL_CTL_ADD);
  impl->watch(kWakeId, impl->wake_fd, EPOLLIN, EPOLL_CTL_ADD);
  // The constructor turns the unique_ptr into a shared_ptr, without which shared_from_this in
  // next_request would throw. The loop must therefore start after this line.
  std::shared_ptr<LoopbackServer> server(new LoopbackServer(std::move(impl)));
  Impl* raw = server->impl_.get();
  raw->loop_task = jyr_core::runtime::spawn("media server", [raw] { raw->run(); });
  return server;
}

}  // namespace jyr_transfer_lib::media
