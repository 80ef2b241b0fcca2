/*
 * Opens TCP connections and listening sockets and moves bytes over them, with blocking calls built
 * on non-blocking descriptors. A connect resolves the host, tries the addresses in order and wraps
 * the first socket that connects in a stream. Reads, writes and accepts try the system call first
 * and wait only when it would block. Those waits, and the one for a pending connect, go through
 * wait_fd, which polls the socket together with an eventfd so that a cancel can end the poll.
 * Streams and listeners own their socket and eventfd and close both when destroyed.
 */
#include "core/net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/runtime/deadline.hpp"
#include "core/runtime/task.hpp"

namespace jyr_core::net {

using Clock = std::chrono::steady_clock;
using runtime::CancelToken;

// ---------------------------------------------------------------------------------------------
// Stream helpers

Result<void> Stream::read_exact(std::span<std::uint8_t> buf, const CancelToken& token) {
  std::size_t got = 0;
  // An empty buffer succeeds without a read. On failure the bytes already read stay in buf, but
  // their number is not reported.
  while (got < buf.size()) {
    auto n = read_some(buf.subspan(got), token);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(CoreError::io(IoKind::UnexpectedEof, "the peer closed the connection early"));
    got += *n;
  }
  return {};
}

Result<void> Stream::write_text(std::string_view text, const CancelToken& token) {
  return write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, token);
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::string_view strip_brackets(std::string_view host) {
  // The result is a view into host and must not outlive it. "[::1]" gives "::1", while a lone "["
  // is too short to be a pair and comes back unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
  // buffer has the size of an IPv6 address, so the shorter IPv4 one fits as well.
  std::string h(strip_brackets(host));
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
  auto h = strip_brackets(host);
  // A colon marks an IPv6 address. The brackets were taken off first, so "::1" and "[::1]" with
  // port 21 both give "[::1]:21".
  if (h.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

namespace {

// The port is stored in network byte order, so ntohs is needed: the bytes 0x00 0x15 are port 21. A
// family other than IPv4 or IPv6 gives an empty text.
std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return {};
}

std::string ip_text(const sockaddr* sa) {
  // The zeroed buffer makes the result an empty string for other families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::uint16_t port_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Copies the addresses out of the list, in its order, so the caller can free the list afterwards.
std::vector<ResolvedAddress> from_addrinfo(const addrinfo* list) {
  std::vector<ResolvedAddress> out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    auto* p = reinterpret_cast<const std::uint8_t*>(ai->ai_addr);
    a.bytes.assign(p, p + ai->ai_addrlen);
    a.text = address_text(ai->ai_addr);
    // Duplicates are found by comparing the whole socket address, port included; the first one
    // keeps its place, so no address is tried twice.
    if (std::none_of(out.begin(), out.end(), [&](const ResolvedAddress& o) { return o.bytes == a.bytes; })) {
      out.push_back(std::move(a));
    }
  }
  return out;
}

int getaddrinfo_for(const std::string& host, std::uint16_t port, int flags, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is already a number, so a lookup of service names is ruled out.
  hints.ai_flags = flags | AI_NUMERICSERV;
  auto service = std::to_string(port);
  return ::getaddrinfo(host.c_str(), service.c_str(), &hints, out);
}

std::string gai_text(int rc) {
  // EAI_SYSTEM means that the reason is in errno, so errno must still hold the value the failed
  // lookup left there.
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return ::gai_strerror(rc);
}

// Milliseconds until `until` for poll(): -1 for no limit, rounded up so that a wait never
// ends before its time.
int poll_timeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto now = Clock::now();
  if (*until <= now) return 0;
  // With 1.2 ms left this gives 2; rounding down to 1 would wake the caller too early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  // The cap keeps the value within an int. A poll that ends at the cap is no time-out: wait_fd
  // compares the clock with its limit and polls again.
  return static_cast<int>(std::min<long long>(ms, 1'000'000'000LL));
}

void drain(int wake_fd) {
  if (wake_fd < 0) return;
  std::uint64_t v;
  // A read sets the eventfd's counter back to 0, and the next one fails because the descriptor is
  // non-blocking, which ends the loop.
  while (::read(wake_fd, &v, sizeof v) > 0) {
  }
}

enum class Wait { Ready, TimedOut, Cancelled };

// Waits until `fd` is ready for `events`, `until` has passed or the token is cancelled. The
// cancel reaches the poll through the eventfd (and through shutdown_on_cancel, when set, by
// shutting the socket down as well).
Result<Wait> wait_fd(int fd, int wake_fd, short events, std::optional<Clock::time_point> until,
                     const CancelToken& token, bool shutdown_on_cancel) {
  if (token.is_cancelled()) return Wait::Cancelled;
  // Clears a wake left by an earlier cancel. This has to come before the callback is registered,
  // or it could swallow the wake of this wait.
  drain(wake_fd);
  auto reg = token.on_cancel([wake_fd, fd, shutdown_on_cancel] {
    if (wake_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
    }
    // The shutdown also makes the socket itself ready, so the poll ends even when there is no
    // eventfd.
    if (shutdown_on_cancel) ::shutdown(fd, SHUT_RDWR);
  });
  for (;;) {
    // Catches a cancel that came between the first check and the registration.
    if (token.is_cancelled()) return Wait::Cancelled;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int timeout = poll_timeout(until);
    int rc = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::from_errno(errno, "poll"));
    }
    // The cancel is tested before readiness, because its shutdown makes the socket ready as well;
    // in the other order a cancel would pass for data or an end of stream.
    if (token.is_cancelled()) return Wait::Cancelled;
    // Errors and hang-ups count as ready too. The caller learns the reason from its next system
    // call on the socket.
    if (fds[0].revents != 0) return Wait::Ready;
    // A wake without a cancelled token is cleared; left readable, the eventfd would make every
    // following poll return at once.
    if (wake_fd >= 0 && fds[1].revents != 0) drain(wake_fd);
    if (until && Clock::now() >= *until) return Wait::TimedOut;
  }
}

int make_wake_fd() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// An empty value means no limit, so the other one wins; the result is empty only when both are.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resolution

Result<std::vector<ResolvedAddress>> resolve(std::string_view host_in, std::uint16_t port,
                                             std::chrono::milliseconds timeout, const CancelToken& token) {
  std::string host(strip_brackets(host_in));
  if (host.empty()) return fail(CoreError::io(IoKind::InvalidInput, "no host name given"));
  // The C interface stops at the first NUL, so "a\0b" would otherwise be looked up as "a".
  if (host.find('\0') != std::string::npos) {
    return fail(CoreError::io(IoKind::InvalidInput, "the host name contains a NUL byte"));
  }
  // Literal addresses need no lookup.
  addrinfo* list = nullptr;
  // With AI_NUMERICHOST a name fails here without any network query, and the code below takes
  // over. A literal address is answered without looking at the time-out or the token.
  if (getaddrinfo_for(host, port, AI_NUMERICHOST, &list) == 0) {
    auto out = from_addrinfo(list);
    ::freeaddrinfo(list);
    return out;
  }

  // A name: the lookup runs on a task of its own, which a cancel or the time-out abandons (it
  // finishes on its own later and its result is dropped).
  struct Lookup {
    // Shared by the waiting caller and the task; mu guards all the other fields.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    std::vector<ResolvedAddress> result;
  };
  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value, and the state through a shared_ptr, because the task may
  // still run after resolve has returned.
  auto task = runtime::spawn("resolve", [lookup, host, port] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo_for(host, port, 0, &res);
    // errno belongs to the thread, so it is saved here for the caller, before freeaddrinfo can
    // change it.
    int err = errno;
    std::vector<ResolvedAddress> addrs;
    if (rc == 0) {
      addrs = from_addrinfo(res);
      ::freeaddrinfo(res);
    }
    std::lock_guard g(lookup->mu);
    lookup->rc = rc;
    lookup->err = err;
    lookup->result = std::move(addrs);
    lookup->done = true;
    lookup->cv.notify_all();
  });
  if (!task) return fail(CoreError::io(IoKind::Other, fmt::format("cannot resolve {}: no thread for the lookup", host)));
  task.detach();

  std::unique_lock lk(lookup->mu);
  bool done = token.wait_until_or_cancel(lk, lookup->cv, runtime::deadline_after(timeout), [&] { return lookup->done; });
  if (!done) {
    // When the token is cancelled and the time is up as well, the cancel is what gets reported.
    if (token.is_cancelled()) return fail(CoreError::cancelled());
    return fail(CoreError::io(IoKind::TimedOut, fmt::format("resolving {} timed out after {} ms", host, timeout.count())));
  }
  if (lookup->rc != 0) {
    // Puts the task's errno into this thread, where gai_text reads it for EAI_SYSTEM.
    errno = lookup->err;
    return fail(CoreError::io(IoKind::NotFound, fmt::format("cannot resolve {}: {}", host, gai_text(lookup->rc))));
  }
  if (lookup->result.empty()) {
    return fail(CoreError::io(IoKind::NotFound, fmt::format("cannot resolve {}: no address", host)));
  }
  return std::move(lookup->result);
}

// ---------------------------------------------------------------------------------------------
// Connect

Result<std::unique_ptr<TcpStream>> tcp_connect(std::string_view host, std::uint16_t port,
                                               std::chrono::milliseconds connect_timeout, const CancelToken& token) {
  if (token.is_cancelled()) return fail(CoreError::cancelled());
  // Fixed before the lookup, so the lookup and all connection attempts share one limit: with 20 s,
  // a lookup of 15 s leaves 5 s for all addresses together.
  auto until = runtime::deadline_after(connect_timeout);
  auto where = host_port_text(host, port);
  auto timed_out = [&] {
    return CoreError::io(IoKind::TimedOut, fmt::format("connect to {} timed out after {} ms", where, connect_timeout.count()));
  };

  auto addrs = resolve(host, port, connect_timeout, token);
  if (!addrs) {
    // A lookup that ran out of time is reported as a connect time-out, naming host and port.
    if (addrs.error().io_error().kind == IoKind::TimedOut) return fail(timed_out());
    return fail(addrs.error());
  }

  int wake = make_wake_fd();
  // Holds the latest failure only; it is returned when no address could be connected.
  std::optional<CoreError> last;
  for (const auto& a : *addrs) {
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = CoreError::from_errno(errno, fmt::format("connect to {}", where));
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(a.bytes.data()), static_cast<socklen_t>(a.bytes.size()));
    // A non-blocking connect normally answers EINPROGRESS and goes on in the background. Any other
    // error is final for this address, and the next one is tried.
    if (rc != 0 && errno != EINPROGRESS) {
      last = CoreError::from_errno(errno, fmt::format("connect to {}", where));
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      auto w = wait_fd(fd, wake, POLLOUT, until, token, false);
      // A time-out ends the whole connect instead of moving on, since the shared limit leaves no
      // time for further addresses.
      if (!w || *w != Wait::Ready) {
        ::close(fd);
        close_fd(wake);
        if (!w) return fail(w.error());
        if (*w == Wait::Cancelled) return fail(CoreError::cancelled());
        return fail(timed_out());
      }
      int err = 0;
      socklen_t len = sizeof err;
      // A socket becomes writable when the connect fails, too; only SO_ERROR tells the two
      // outcomes apart, with 0 for success.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = CoreError::from_errno(err, fmt::format("connect to {}", where));
        ::close(fd);
        continue;
      }
    }
    close_fd(wake);
    // From here on the stream owns fd and closes it.
    auto stream = std::make_unique<TcpStream>(fd);
    (void)stream->set_no_delay(true);
    return stream;
  }
  close_fd(wake);
  if (last) return fail(*last);
  return fail(CoreError::io(IoKind::NotFound, fmt::format("cannot resolve {}: no address", host)));
}

// ---------------------------------------------------------------------------------------------
// TcpStream

TcpStream::TcpStream(int fd) : fd_(fd), wake_fd_(make_wake_fd()) { set_nonblocking(fd_); }

TcpStream::~TcpStream() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

Result<void> TcpStream::wait_ready(short events, const CancelToken& token) {
  std::optional<Clock::time_point> until = deadline_;
  // The time-out starts anew with each wait, while the deadline is a fixed point; the earlier one
  // applies. With a time-out of 30 s and a deadline 5 s away, the wait lasts 5 s.
  if (timeout_) until = earliest(until, runtime::deadline_after(*timeout_));
  auto w = wait_fd(fd_, wake_fd_, events, until, token, true);
  if (!w) return fail(w.error());
  switch (*w) {
    case Wait::Ready: return {};
    // wait_fd can report a cancel before its callback was registered, so the socket is shut down
    // here as well. After a time-out it is left open.
    case Wait::Cancelled: ::shutdown(fd_, SHUT_RDWR); return fail(CoreError::cancelled());
    case Wait::TimedOut: break;
  }
  auto peer = peer_address();
  return fail(CoreError::io(IoKind::TimedOut, peer.empty() ? std::string("timed out waiting for the peer")
                                                           : fmt::format("timed out waiting for {}", peer)));
}

Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf, const CancelToken& token) {
  // This 0 does not mean the end of the stream. It is returned even for a cancelled token.
  if (buf.empty()) return std::size_t{0};
  if (token.is_cancelled()) {
    ::shutdown(fd_, SHUT_RDWR);
    return fail(CoreError::cancelled());
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // recv answers 0 when the peer has closed its side, which is passed on as the end of the
    // stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(CoreError::from_errno(errno));
    if (auto w = wait_ready(POLLIN, token); !w) return fail(w.error());
  }
}

Result<void> TcpStream::write_all(std::span<const std::uint8_t> data, const CancelToken& token) {
  if (token.is_cancelled()) {
    ::shutdown(fd_, SHUT_RDWR);
    return fail(CoreError::cancelled());
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      // The kernel may take only a part: if it accepts 4000 of 10000 bytes, the next send starts
      // at offset 4000. A later failure does not tell how much was sent.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(CoreError::from_errno(errno));
    if (auto w = wait_ready(POLLOUT, token); !w) return fail(w.error());
  }
  return {};
}

// The descriptor stays open until the destructor, so its number cannot be given to another file
// meanwhile.
void TcpStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void TcpStream::set_timeout(std::optional<std::chrono::milliseconds> timeout) { timeout_ = timeout; }

void TcpStream::set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

std::string TcpStream::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails once the socket is no longer connected; callers then get an empty text, for which
  // wait_ready has a message of its own.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return address_text(reinterpret_cast<sockaddr*>(&ss));
}

std::string TcpStream::local_ip() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return ip_text(reinterpret_cast<sockaddr*>(&ss));
}

std::uint16_t TcpStream::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return port_of(reinterpret_cast<sockaddr*>(&ss));
}

// Tells the family of the socket, not of the peer: an IPv4 peer reached through an IPv6 socket
// counts as IPv6. False also when the query fails.
bool TcpStream::is_ipv6() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET6;
}

Result<void> TcpStream::set_no_delay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return fail(CoreError::from_errno(errno));
  return {};
}

// ---------------------------------------------------------------------------------------------
// TcpListener

Result<std::unique_ptr<TcpListener>> TcpListener::bind(std::string_view address, std::uint16_t port, int backlog) {
  std::string host(strip_brackets(address));
  addrinfo* list = nullptr;
  // Only literal addresses are accepted; a name such as "localhost" fails with InvalidInput.
  int rc = getaddrinfo_for(host, port, AI_NUMERICHOST | AI_PASSIVE, &list);
  if (rc != 0) {
    return fail(CoreError::io(IoKind::InvalidInput, fmt::format("cannot listen on {}: {}", host, gai_text(rc))));
  }
  std::optional<CoreError> last;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = CoreError::from_errno(errno, "listen");
      continue;
    }
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With port 0 the system picks a free port, which local_port then reports.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      last = CoreError::from_errno(errno, fmt::format("cannot listen on {}", host_port_text(host, port)));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(list);
    return std::unique_ptr<TcpListener>(new TcpListener(fd));
  }
  ::freeaddrinfo(list);
  if (last) return fail(*last);
  return fail(CoreError::io(IoKind::InvalidInput, fmt::format("cannot listen on {}", host)));
}

// Unlike TcpStream, this does not change the descriptor's mode; bind has already created it
// non-blocking, as accept requires.
TcpListener::TcpListener(int fd) : fd_(fd), wake_fd_(make_wake_fd()) {}

TcpListener::~TcpListener() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

Result<std::unique_ptr<TcpStream>> TcpListener::accept(std::chrono::milliseconds timeout, const CancelToken& token) {
  // Set once for the whole call, so retries do not extend the wait.
  auto until = runtime::deadline_after(timeout);
  for (;;) {
    // A connection already in the queue is returned at once, even with a time-out of 0. Linux does
    // not pass the listener's non-blocking mode on, so the flags are given here.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto s = std::make_unique<TcpStream>(fd);
      (void)s->set_no_delay(true);
      return s;
    }
    // ECONNABORTED means that a client gave up while still queued; the listener is unaffected and
    // the next connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(CoreError::from_errno(errno, "accept"));
    // The last argument keeps a cancel from shutting the listening socket down, so accept can be
    // called again with another token.
    auto w = wait_fd(fd_, wake_fd_, POLLIN, until, token, false);
    if (!w) return fail(w.error());
    if (*w == Wait::Cancelled) return fail(CoreError::cancelled());
    if (*w == Wait::TimedOut) {
      return fail(CoreError::io(IoKind::TimedOut, fmt::format("no connection arrived within {} ms", timeout.count())));
    }
  }
}

std::string TcpListener::local_ip() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return ip_text(reinterpret_cast<sockaddr*>(&ss));
}

std::uint16_t TcpListener::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // 0 stands for a failed query, since a listening socket has a real port.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return port_of(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace jyr_core::net
