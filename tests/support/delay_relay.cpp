/*
 * Relays TCP connections while holding the data back for a fixed time. An acceptor thread pairs
 * each client with a new connection to the target and starts two pump() threads, one per
 * direction, each of which adds a writer thread of its own. The stop and pause flags are atomics
 * that the pumps poll, and the destructor relies on a strict order of stopping, joining and
 * closing.
 */
#include "tests/support/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>

namespace jyr_test {

namespace {

using Clock = std::chrono::steady_clock;

// One direction: a reader queues what it reads with its due time; a writer sends it when due.
void pump(int from, int to, std::chrono::milliseconds delay, const std::atomic<bool>& stop,
          const std::atomic<bool>& paused) {
  struct Chunk {
    // Taken from the steady clock by the single reader, so due times never decrease along the
    // queue and the writer can simply work from the front.
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  std::thread writer([&] {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty(); });
        c = std::move(queue.front());
        queue.pop_front();
      }
      // The lock is released by now, so the reader keeps queueing during the sleep. Chunks read 1
      // ms apart also leave about 1 ms apart: the delay adds latency without limiting the rate to
      // one chunk per delay.
      std::this_thread::sleep_until(c.due);
      // The end waits its turn like data, then closes only the sending side, so the opposite
      // direction can still finish.
      if (c.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      std::size_t off = 0;
      while (off < c.bytes.size()) {
        ssize_t n = ::send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  });
  std::vector<char> buf(256 * 1024);
  for (;;) {
    if (stop.load()) break;
    if (paused.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{from, POLLIN, 0};
    // The 200 ms limit lets the loop look at the stop and pause flags again while the connection
    // is quiet.
    int rc = ::poll(&p, 1, 200);
    if (rc <= 0) continue;
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    std::lock_guard lk(mu);
    if (n <= 0) {
      queue.push_back({Clock::now() + delay, {}});
      cv.notify_all();
      break;
    }
    queue.push_back({Clock::now() + delay, std::vector<char>(buf.begin(), buf.begin() + n)});
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    // After a stop the reader may have left without queueing an end, and the writer would then
    // wait forever and block the join. Chunks queued earlier still go first, at their own due
    // times.
    if (stop.load()) queue.push_back({Clock::now(), {}});
    cv.notify_all();
  }
  writer.join();
}

}  // namespace

DelayRelay::DelayRelay(std::string host, std::uint16_t port, std::chrono::milliseconds one_way)
    : host_(std::move(host)), target_port_(port), delay_(one_way) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended nothing adds to pumps_ or fds_ any more, so the loops below can
  // walk them without the lock.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lk(mu_);
    // Shutting the sockets down wakes pumps blocked in a send or a poll. They are closed only
    // after the joins, so that no pump can touch a descriptor number that has been reused.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
}

void DelayRelay::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (stop_.load()) return;
    if (rc <= 0) continue;
    int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    // The client has already been accepted here, so an unreachable target shows up as a connection
    // that closes at once, not as a refused one.
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(in);
      ::close(out);
      continue;
    }
    // Without TCP_NODELAY small writes could be held back by the kernel, adding time beyond the
    // configured delay.
    int one = 1;
    ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    fds_.push_back(in);
    fds_.push_back(out);
    pumps_.emplace_back([this, in, out] { pump(in, out, delay_, stop_, paused_); });
    pumps_.emplace_back([this, in, out] { pump(out, in, delay_, stop_, paused_); });
  }
}

}  // namespace jyr_test
