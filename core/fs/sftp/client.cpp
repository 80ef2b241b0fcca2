/*
 * Runs many SFTP requests at once over one stream, either a pair of descriptors with a reader
 * thread or a Link that pushes bytes in. A request is registered under its id, written, and later
 * matched by that id when ClientState::deliver decodes the reply and wakes the waiter. The first
 * error that ends the stream is kept and given to the waiting requests and to later ones.
 * FileReader and FileWriter sit on top and keep several reads or writes in flight, taking the
 * answers in the order of sending. The version exchange must finish before other requests go out.
 */
#include "core/fs/sftp/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/fs/sftp/errors.hpp"
#include "core/log/log.hpp"
#include "core/runtime/deadline.hpp"
#include "core/runtime/task.hpp"

namespace jyr_core::fs::sftp {

namespace {
constexpr const char* kTarget = "jyr_core::fs::sftp";
constexpr std::uint32_t kMaxChunk = 256 * 1024;
}  // namespace

namespace detail {

// One request awaiting its reply. The pending map and the caller's ticket share it, so an answer
// outlives its removal from the map. result is set and read under the mutex of ClientState.
struct Pending {
  std::uint32_t id = 0;
  std::chrono::steady_clock::time_point deadline;
  std::condition_variable cv;
  std::optional<Result<wire::Reply>> result;
};

// mu guards pending, dead, version and the result inside each Pending; write_mu keeps the packets
// of different threads from mixing on the descriptor. The code here does not hold both at once, so
// a blocked write does not stop replies from being delivered.
struct ClientState final : LinkReceiver {
  int read_fd = -1;
  int write_fd = -1;
  // Over a link, in place of the descriptors and the reader thread.
  std::shared_ptr<Link> link;
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending;
  std::optional<CoreError> dead;
  std::mutex write_mu;
  std::atomic<std::uint32_t> next_id{1};
  runtime::TaskHandle reader;
  std::once_flag shut_once;
  // Over a link: the server's version packet until the start takes it (under mu)...
  std::optional<std::vector<std::uint8_t>> version;
  std::condition_variable version_cv;
  // ...and, on the I/O thread only, the packets cut from what the server sends.
  wire::Framer framer;
  bool version_seen = false;

  // The state owns the descriptors from the moment start stores them, so they are closed on a
  // failed start too. The reader thread holds a reference to the state, which keeps them open
  // while it runs. One descriptor may serve both directions and is then closed once.
  ~ClientState() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0 && write_fd != read_fd) ::close(write_fd);
  }

  // Ends the stream for every waiting request with `err`; later sends fail with it too.
  void fail_all(CoreError err) {
    std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lk(mu);
      // The first cause stays: the reader may report a closed channel after shutdown has already
      // set its own error.
      if (!dead) dead = err;
      // Swapping the map under mu, together with the dead check in send, means no request can
      // register after this sweep and be left without an answer.
      waiting.swap(pending);
      for (auto& [id, p] : waiting) {
        p->result.emplace(tl::unexpected(*dead));
        p->cv.notify_all();
      }
      version_cv.notify_all();
    }
  }

  // One reply packet to the request waiting for it; false (and the stream failed) for a packet
  // that cannot be read.
  bool deliver(std::span<const std::uint8_t> body);

  void on_bytes(std::span<const std::uint8_t> data) override {
    auto fed = framer.feed(data, [this](std::span<const std::uint8_t> body) {
      if (version_seen) return deliver(body);
      // The first packet is the server's version, which the start reads.
      version_seen = true;
      std::lock_guard lk(mu);
      // The bytes are copied because the starting thread reads them after this call has returned.
      version.emplace(body.begin(), body.end());
      version_cv.notify_all();
      return true;
    });
    if (!fed) fail_all(fed.error());
  }

  void on_end(const CoreError& why) override { fail_all(why); }

  Result<void> write_all(std::span<const std::uint8_t> data) {
    if (link) return link->write(data);
    std::lock_guard lk(write_mu);
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(write_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      // send is tried first because MSG_NOSIGNAL turns a closed socket into an error instead of a
      // SIGPIPE. A pipe refuses it with ENOTSOCK, and write takes over.
      if (n < 0 && errno == ENOTSOCK) n = ::write(write_fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sftp_stream_error(IoError::from_errno(errno).description));
      }
      // A write may take just part of the data, so the loop goes on from off with write_mu still
      // held; otherwise another packet could land in the middle of this one.
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace detail

namespace {

// Reads whole packets from a descriptor through one buffer.
class PacketReader {
 public:
  explicit PacketReader(int fd) : fd_(fd) { buf_.resize(2 * 1024 * 1024); }

  // The next packet body, or the error that ends the stream. `deadline` bounds the wait (the
  // version exchange); max() waits for ever.
  Result<std::span<const std::uint8_t>> next(std::chrono::steady_clock::time_point deadline =
                                                 std::chrono::steady_clock::time_point::max()) {
    // Drop the packet handed out last time.
    start_ += last_;
    // Cleared at once, so that a call which fails below does not make the next one skip the same
    // bytes twice.
    last_ = 0;
    if (auto r = fill(4, deadline); !r) return fail(r.error());
    auto length = wire::packet_length(std::span<const std::uint8_t>(buf_.data() + start_, 4));
    if (!length) return fail(length.error());
    const std::uint32_t len = **length;
    // The length word is not counted in len: for a body of 9 bytes this asks for 13, and the next
    // call skips 13. The second fill may move the data, which is why the result is computed from
    // start_ again afterwards. The returned view holds until the next call.
    if (auto r = fill(4 + len, deadline); !r) return fail(r.error());
    last_ = 4 + len;
    return std::span<const std::uint8_t>(buf_.data() + start_ + 4, len);
  }

 private:
  // Makes at least `need` unread bytes available from start_. Each read asks for all the free
  // space, so one system call may bring several packets and later calls can return at once.
  Result<void> fill(std::size_t need, std::chrono::steady_clock::time_point deadline) {
    if (end_ - start_ >= need) return {};
    if (start_ > 0) {
      // Moving the unread bytes to the front sets start_ to 0, which is what lets the loop below
      // compare end_ directly with need.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ < need) {
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(sftp_timed_out());
        pollfd p{fd_, POLLIN, 0};
        // The wait is capped at a minute to fit poll's int argument. A poll that ends without data
        // goes back to the deadline check, so a longer timeout is still kept.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (rc < 0 && errno != EINTR) return fail(sftp_stream_error(IoError::from_errno(errno).description));
        if (rc <= 0) continue;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sftp_stream_error(IoError::from_errno(errno).description));
      }
      if (n == 0) return fail(sftp_unexpected("channel closed"));
      end_ += static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t last_ = 0;
};

// Runs until the stream ends. When deliver returns false it has already failed the waiting
// requests, so nothing is left to report.
void reader_loop(const std::shared_ptr<detail::ClientState>& st, PacketReader& in) {
  for (;;) {
    auto body = in.next();
    if (!body) {
      st->fail_all(body.error());
      return;
    }
    if (!st->deliver(*body)) return;
  }
}

CoreError unexpected_reply(std::string_view what) {
  return sftp_unexpected(fmt::format("unexpected reply to {}", what));
}

}  // namespace

namespace detail {

bool ClientState::deliver(std::span<const std::uint8_t> body) {
  auto reply = wire::decode_reply(body);
  if (!reply) {
    // A packet we cannot read leaves the stream out of step: nothing after it can be trusted.
    JYR_DEBUG(kTarget, "SFTP: bad packet from the server: {}", reply.error().display());
    fail_all(reply.error());
    return false;
  }
  std::lock_guard lk(mu);
  auto it = pending.find(reply->id);
  if (it == pending.end()) {
    // Normal after a timeout, a drop or a close sent without waiting: the request has left the
    // map, but its reply still arrives. The stream stays usable.
    JYR_DEBUG(kTarget, "SFTP: reply {} matches no waiting request", reply->id);
    return true;
  }
  it->second->result.emplace(std::move(*reply));
  it->second->cv.notify_all();
  pending.erase(it);
  return true;
}

}  // namespace detail

// Turns errors into the Io kind for callers of the file streams; Io and Cancelled pass unchanged,
// so a cancellation can still be recognised.
CoreError as_stream_error(const CoreError& err) {
  if (err.is(CoreError::Kind::Io) || err.is(CoreError::Kind::Cancelled)) return err;
  IoKind kind = IoKind::Other;
  switch (err.kind()) {
    case CoreError::Kind::NotFound:
      kind = IoKind::NotFound;
      break;
    case CoreError::Kind::Permission:
      kind = IoKind::PermissionDenied;
      break;
    case CoreError::Kind::Connection:
      // A timeout is told from other connection errors by its exact text, so a change of that
      // wording would turn it into ConnectionAborted.
      kind = err.text() == "SFTP request timed out" ? IoKind::TimedOut : IoKind::ConnectionAborted;
      break;
    default:
      break;
  }
  return CoreError::io(kind, err.text());
}

Client::Client(std::shared_ptr<detail::ClientState> st, ClientOptions options)
    : st_(std::move(st)), options_(options) {}

Client::~Client() { shutdown(); }

void Client::shutdown() {
  // Both an explicit call and the destructor come here, and the work is done once. A second caller
  // waits until the first has finished. The reader thread must not call this, since it would join
  // itself.
  std::call_once(st_->shut_once, [this] {
    if (st_->link) {
      st_->fail_all(sftp_unexpected("the SFTP session was closed"));
      st_->link->close();
      return;
    }
    // Wakes the reader: a socket is shut down, a pipe's write end closed (the server then ends
    // its side, and the reader sees the end).
    if (::shutdown(st_->read_fd, SHUT_RDWR) != 0 && st_->write_fd != st_->read_fd) {
      // Taking the lock lets a packet being written finish first. The -1 keeps the destructor from
      // closing the same number again and makes later writes fail.
      std::lock_guard lk(st_->write_mu);
      ::close(st_->write_fd);
      st_->write_fd = -1;
    }
    st_->fail_all(sftp_unexpected("the SFTP session was closed"));
    // Must follow the wake-up above, since the reader otherwise sits in a read without a deadline.
    st_->reader.join();
  });
}

bool Client::is_open() const {
  std::lock_guard lk(st_->mu);
  return !st_->dead.has_value();
}

Result<std::shared_ptr<Client>> Client::start(int read_fd, int write_fd, ClientOptions options) {
  auto st = std::make_shared<detail::ClientState>();
  st->read_fd = read_fd;
  st->write_fd = write_fd;
  // Shared with the reader thread, because the read that brought the version packet may already
  // have buffered bytes of later ones.
  auto in = std::make_shared<PacketReader>(read_fd);

  // The INIT packet carries a protocol version where other requests carry an id, so its answer
  // cannot go through the pending map and is read directly.
  wire::Packet init(wire::kInit, std::nullopt);
  init.u32(3);
  if (auto w = st->write_all(init.finish()); !w) return fail(w.error());
  auto body = in->next(runtime::deadline_after(options.request_timeout));
  if (!body) return fail(body.error());
  // The reader reuses the buffer the packet lies in.
  const std::vector<std::uint8_t> version(body->begin(), body->end());
  std::shared_ptr<Client> client(new Client(st, options));
  // The reader has to run before begin, which may send a request and wait for its reply.
  st->reader = runtime::spawn("sftp-reader", [st, in] { reader_loop(st, *in); });
  if (!st->reader) return fail(sftp_stream_error("cannot start the SFTP reader"));
  if (auto b = client->begin(version); !b) return fail(b.error());
  return client;
}

Result<std::shared_ptr<Client>> Client::start(const LinkOpener& open, ClientOptions options) {
  auto st = std::make_shared<detail::ClientState>();
  // The link gets the state as its receiver, so bytes may arrive before st->link is set; on_bytes
  // does not use link.
  auto link = open(st);
  if (!link) return fail(link.error());
  st->link = *link;
  // The I/O thread holds the state while the link lasts: a start that fails closes it.
  struct CloseUnlessStarted {
    std::shared_ptr<Link> link;
    bool started = false;
    ~CloseUnlessStarted() {
      if (!started) link->close();
    }
  } guard{*link};

  wire::Packet init(wire::kInit, std::nullopt);
  init.u32(3);
  if (auto w = st->write_all(init.finish()); !w) return fail(w.error());
  std::vector<std::uint8_t> version;
  {
    std::unique_lock lk(st->mu);
    const auto deadline = runtime::deadline_after(options.request_timeout);
    if (!st->version_cv.wait_until(lk, deadline, [&] { return st->version || st->dead; })) return fail(sftp_timed_out());
    // A version that arrived is used even if the stream has died since; begin then meets the error
    // if it sends a request.
    if (!st->version) return fail(*st->dead);
    version = std::move(*st->version);
  }
  std::shared_ptr<Client> client(new Client(st, options));
  if (auto b = client->begin(version); !b) return fail(b.error());
  guard.started = true;
  return client;
}

// Checks the version, stores the extensions, and asks for the server's limits if it offers them.
// Without that extension limits_ is left as it was, and a length of 0 there means that no limit is
// known.
Result<void> Client::begin(std::span<const std::uint8_t> body) {
  auto version = wire::decode_version(body);
  if (!version) return fail(version.error());
  if (version->version < 3) return fail(CoreError::protocol(fmt::format("unsupported SFTP version {}", version->version)));
  extensions_ = std::move(version->extensions);
  if (has_extension("limits@openssh.com")) {
    auto id = next_id();
    wire::Packet p(wire::kExtended, id);
    p.str("limits@openssh.com");
    auto reply = call(id, p);
    if (!reply) return fail(reply.error());
    auto* ext = std::get_if<wire::ExtendedReply>(&reply->body);
    if (!ext) return fail(unexpected_reply("limits@openssh.com"));
    wire::Reader r(ext->bytes);
    // The declarators are evaluated from left to right, so the four numbers are read in wire
    // order. Reading them as function arguments would leave that order open.
    auto a = r.u64(), b = r.u64(), c = r.u64(), d = r.u64();
    if (!a || !b || !c || !d) return fail(CoreError::protocol("malformed SFTP limits reply"));
    limits_ = Limits{*a, *b, *c, *d};
  }
  return {};
}

bool Client::has_extension(std::string_view name) const {
  return std::any_of(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.first == name; });
}

std::uint32_t Client::read_chunk() const {
  if (limits_.max_read_length == 0) return options_.default_chunk;
  // With kMaxChunk at 262144, a server limit of 1048576 gives 262144 and one of 100000 gives
  // 100000. The cap also makes the cast to 32 bits lossless.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limits_.max_read_length, kMaxChunk));
}

std::uint32_t Client::write_chunk() const {
  if (limits_.max_write_length == 0) return options_.default_chunk;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limits_.max_write_length, kMaxChunk));
}

void Client::drop(const Ticket& ticket) {
  std::lock_guard lk(st_->mu);
  st_->pending.erase(ticket->id);
}

std::uint32_t Client::next_id() { return st_->next_id.fetch_add(1); }

// The deadline runs from the sending, not from the call to wait, so a request that waits its turn
// behind others uses up its own time.
Result<Client::Ticket> Client::send(std::uint32_t id, wire::Packet& packet) {
  auto pending = std::make_shared<detail::Pending>();
  pending->id = id;
  pending->deadline = runtime::deadline_after(options_.request_timeout);
  {
    std::lock_guard lk(st_->mu);
    if (st_->dead) return fail(*st_->dead);
    // Registered before the packet is written, because the reply could otherwise arrive first and
    // be dropped as unknown.
    st_->pending[id] = pending;
  }
  if (auto w = st_->write_all(packet.finish()); !w) {
    // A failed write may have sent part of a packet, after which the server cannot find the next
    // one, so the whole stream is given up.
    st_->fail_all(w.error());
    return fail(w.error());
  }
  return pending;
}

// Moves the result out, so a ticket can be waited on once. A timeout or a cancellation ends just
// this request: it leaves the map, and its late reply is ignored.
Result<wire::Reply> Client::wait(const Ticket& ticket, const runtime::CancelToken* cancel) {
  std::unique_lock lk(st_->mu);
  auto ready = [&] { return ticket->result.has_value(); };
  bool got = cancel ? cancel->wait_until_or_cancel(lk, ticket->cv, ticket->deadline, ready)
                    : ticket->cv.wait_until(lk, ticket->deadline, ready);
  if (!got) {
    st_->pending.erase(ticket->id);
    if (cancel && cancel->is_cancelled()) return fail(CoreError::cancelled());
    return fail(sftp_timed_out());
  }
  return std::move(*ticket->result);
}

Result<wire::Reply> Client::call(std::uint32_t id, wire::Packet& packet) {
  auto t = send(id, packet);
  if (!t) return fail(t.error());
  return wait(*t);
}

Result<void> Client::expect_ok(const Result<wire::Reply>& reply) {
  if (!reply) return fail(reply.error());
  auto* st = std::get_if<wire::Status>(&reply->body);
  if (!st) return fail(unexpected_reply("a request that expects a status"));
  if (st->code != wire::kFxOk) return fail(map_sftp_status(st->code, st->message));
  return {};
}

namespace {

// A status reply's error, or `what` for a reply of another type.
CoreError reply_error(const wire::Reply& reply, std::string_view what) {
  if (auto* st = std::get_if<wire::Status>(&reply.body)) return map_sftp_status(st->code, st->message);
  return unexpected_reply(what);
}

}  // namespace

Result<std::string> Client::realpath(std::string_view path) {
  auto id = next_id();
  wire::Packet p(wire::kRealpath, id);
  p.str(path);
  auto reply = call(id, p);
  if (!reply) return fail(reply.error());
  auto* names = std::get_if<wire::Names>(&reply->body);
  if (!names) return fail(reply_error(*reply, "REALPATH"));
  if (names->entries.empty()) return fail(sftp_unexpected("no file"));
  return names->entries.front().name;
}

Result<std::vector<wire::NameEntry>> Client::list_dir(std::string_view path) {
  auto id = next_id();
  wire::Packet p(wire::kOpendir, id);
  p.str(path);
  auto reply = call(id, p);
  if (!reply) return fail(reply.error());
  auto* handle = std::get_if<wire::Handle>(&reply->body);
  if (!handle) return fail(reply_error(*reply, "OPENDIR"));
  // READDIR returns a batch of names at a time, so it is repeated with the same handle until the
  // server answers with the EOF status. Entries are passed on as sent, without filtering.
  std::string h = handle->handle;
  std::vector<wire::NameEntry> out;
  for (;;) {
    auto rid = next_id();
    wire::Packet rp(wire::kReaddir, rid);
    rp.str(h);
    auto r = call(rid, rp);
    if (!r) {
      // The handle is released without waiting, so that the caller gets the first error and not
      // the result of the close.
      close_handle_nowait(h);
      return fail(r.error());
    }
    if (auto* names = std::get_if<wire::Names>(&r->body)) {
      for (auto& e : names->entries) out.push_back(std::move(e));
      continue;
    }
    auto* st = std::get_if<wire::Status>(&r->body);
    if (st && st->code == wire::kFxEof) break;
    close_handle_nowait(h);
    return fail(reply_error(*r, "READDIR"));
  }
  if (auto c = close_handle(h); !c) return fail(c.error());
  return out;
}

Result<wire::Attrs> Client::lstat(std::string_view path) {
  auto id = next_id();
  wire::Packet p(wire::kLstat, id);
  p.str(path);
  auto reply = call(id, p);
  if (!reply) return fail(reply.error());
  auto* a = std::get_if<wire::AttrsReply>(&reply->body);
  if (!a) return fail(reply_error(*reply, "LSTAT"));
  return a->attrs;
}

Result<void> Client::mkdir(std::string_view path) {
  auto id = next_id();
  wire::Packet p(wire::kMkdir, id);
  // The packet needs an attributes field, and an empty one leaves the mode to the server.
  p.str(path).attrs({});
  return expect_ok(call(id, p));
}

Result<void> Client::remove(std::string_view path) {
  auto id = next_id();
  wire::Packet p(wire::kRemove, id);
  p.str(path);
  return expect_ok(call(id, p));
}

Result<void> Client::rmdir(std::string_view path) {
  auto id = next_id();
  wire::Packet p(wire::kRmdir, id);
  p.str(path);
  return expect_ok(call(id, p));
}

Result<void> Client::rename(std::string_view from, std::string_view to) {
  auto id = next_id();
  // The OpenSSH extension replaces an existing target, as POSIX rename does; the plain version 3
  // request usually fails in that case. Callers therefore cannot count on replacement with every
  // server.
  if (has_extension("posix-rename@openssh.com")) {
    wire::Packet p(wire::kExtended, id);
    p.str("posix-rename@openssh.com").str(from).str(to);
    return expect_ok(call(id, p));
  }
  wire::Packet p(wire::kRename, id);
  p.str(from).str(to);
  return expect_ok(call(id, p));
}

Result<void> Client::setstat(std::string_view path, const wire::Attrs& attrs) {
  auto id = next_id();
  wire::Packet p(wire::kSetstat, id);
  p.str(path).attrs(attrs);
  return expect_ok(call(id, p));
}

// The handle is an opaque string. The caller has to see that it is closed: FileWriter does this
// itself, FileReader does not.
Result<std::string> Client::open(std::string_view path, std::uint32_t flags) {
  auto id = next_id();
  wire::Packet p(wire::kOpen, id);
  p.str(path).u32(flags).attrs({});
  auto reply = call(id, p);
  if (!reply) return fail(reply.error());
  auto* h = std::get_if<wire::Handle>(&reply->body);
  if (!h) return fail(reply_error(*reply, "OPEN"));
  return h->handle;
}

Result<void> Client::close_handle(const std::string& handle) {
  auto id = next_id();
  wire::Packet p(wire::kClose, id);
  p.str(handle);
  return expect_ok(call(id, p));
}

void Client::close_handle_nowait(const std::string& handle) {
  auto id = next_id();
  wire::Packet p(wire::kClose, id);
  p.str(handle);
  auto t = send(id, p);
  if (t) {
    std::lock_guard lk(st_->mu);
    // Nobody will wait for this reply, so its entry is removed at once. If the reply has already
    // come, the erase does nothing.
    st_->pending.erase(id);
  }
}

// ---- FileReader ----

FileReader::FileReader(Client& client, std::string handle, std::uint64_t offset, const runtime::CancelToken& cancel,
                       std::optional<std::uint64_t> end)
    : client_(client), handle_(std::move(handle)), next_offset_(offset), cancel_(cancel), end_(end) {
  // end is exclusive. The window is the range in chunks, rounded up: 100000 bytes in chunks of
  // 32768 need 4 requests. The starting window is kept if larger, and max_in_flight bounds both. A
  // range that is empty sends nothing and reads as end of file.
  if (end_ && *end_ > offset) {
    std::uint64_t chunks = (*end_ - offset + client_.read_chunk() - 1) / client_.read_chunk();
    window_ = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(chunks, window_),
                                                               client_.options().max_in_flight));
  }
}

FileReader::~FileReader() { discard_in_flight(); }

void FileReader::discard_in_flight() {
  // Answers still on their way are ignored when they come.
  for (auto& f : in_flight_) client_.drop(f.ticket);
  in_flight_.clear();
}

// A hint, not a limit. The extra request is for the read at the end that confirms EOF: 100000
// bytes in chunks of 32768 give a window of 4 + 1 = 5. A size below the current offset is ignored.
void FileReader::expect_size(std::uint64_t size) {
  if (size < next_offset_) return;
  expected_ = size;
  const std::uint64_t chunks = (size - next_offset_ + client_.read_chunk() - 1) / client_.read_chunk() + 1;
  window_ = static_cast<std::size_t>(std::min<std::uint64_t>(chunks, client_.options().max_in_flight));
}

void FileReader::fill() {
  std::size_t cap = std::min(window_, client_.options().max_in_flight);
  while (!eof_ && in_flight_.size() < cap && (!end_ || next_offset_ < *end_)) {
    // At exactly the expected size one more read is let through to look for EOF. If it brings data
    // instead, read() drops the hint, since this test would otherwise stop the file there.
    if (expected_ && next_offset_ > *expected_) break;
    std::uint32_t len = client_.read_chunk();
    if (end_) len = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, *end_ - next_offset_));
    // The last read asks for just what is left, 1696 bytes at offset 98304 of a 100000-byte file.
    // A full chunk would come back short, and read() would then throw away the EOF check sent
    // behind it.
    if (expected_ && next_offset_ < *expected_)
      len = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, *expected_ - next_offset_));
    auto id = client_.next_id();
    wire::Packet p(wire::kRead, id);
    p.str(handle_).u64(next_offset_).u32(len);
    auto t = client_.send(id, p);
    if (!t) return;  // the next wait reports the stream's failure
    in_flight_.push_back({next_offset_, len, *t});
    next_offset_ += len;
  }
}

// Serves what is left of the last reply before it waits for another, and may return less than buf
// holds. 0 means the end of the file or range, or an empty buf.
Result<std::size_t> FileReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  while (current_pos_ >= current_.size()) {
    if (cancel_.is_cancelled()) return fail(CoreError::cancelled());
    fill();
    // fill sent nothing and nothing is outstanding, so either the end was reached or the stream
    // refused the request.
    if (in_flight_.empty()) {
      if (eof_ || (end_ && next_offset_ >= *end_)) return 0;
      return fail(as_stream_error(sftp_unexpected("the SFTP session was closed")));
    }
    auto front = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto reply = client_.wait(front.ticket, &cancel_);
    if (!reply) {
      discard_in_flight();
      return fail(as_stream_error(reply.error()));
    }
    if (auto* d = std::get_if<wire::Data>(&reply->body)) {
      if (d->bytes.size() > front.length) {
        discard_in_flight();
        return fail(as_stream_error(CoreError::protocol("SFTP read reply longer than asked for")));
      }
      // An empty data reply counts as the end, as the EOF status does.
      if (d->bytes.empty()) {
        eof_ = true;
        discard_in_flight();
        return 0;
      }
      // Data past the expected size: the file grew, and is read on as without the hint.
      if (expected_ && front.offset >= *expected_) expected_.reset();
      if (d->bytes.size() < front.length) {
        // A short read: the requests after it asked for the wrong offsets; go on from here.
        discard_in_flight();
        // With 32768 bytes asked for at 65536 and 10000 received, the next read starts at 75536,
        // not at the 98304 already requested.
        next_offset_ = front.offset + d->bytes.size();
      } else if (window_ < client_.options().max_in_flight) {
        // Full replies double the window, so a small file costs few needless requests and a large
        // one soon fills the link. The value may pass max_in_flight, which fill applies again.
        window_ *= 2;
      }
      current_ = std::move(d->bytes);
      current_pos_ = 0;
      break;
    }
    auto* st = std::get_if<wire::Status>(&reply->body);
    if (st && st->code == wire::kFxEof) {
      eof_ = true;
      discard_in_flight();
      return 0;
    }
    discard_in_flight();
    return fail(as_stream_error(reply_error(*reply, "READ")));
  }
  std::size_t n = std::min(buf.size(), current_.size() - current_pos_);
  std::memcpy(buf.data(), current_.data() + current_pos_, n);
  current_pos_ += n;
  return n;
}

// ---- FileWriter ----

FileWriter::FileWriter(Client& client, std::string handle, std::uint64_t offset, const runtime::CancelToken& cancel)
    : client_(client), handle_(std::move(handle)), offset_(offset), cancel_(cancel) {}

// Without finish the file is abandoned: outstanding answers are dropped and the close is not
// awaited, so the destructor does not wait for replies and write errors go unreported.
FileWriter::~FileWriter() {
  if (closed_) return;
  for (auto& t : in_flight_) client_.drop(t);
  client_.close_handle_nowait(handle_);
}

Result<void> FileWriter::collect_one() {
  // Takes the oldest write, so in_flight_ must not be empty. It is removed before the wait because
  // its result can be taken once.
  auto t = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto reply = client_.wait(t, &cancel_);
  if (auto ok = Client::expect_ok(reply); !ok) return fail(as_stream_error(ok.error()));
  return {};
}

// Returns when the data has been sent, not when it has been confirmed. A refused write shows up in
// a later call or in finish, so finish must be called to know that the data arrived.
Result<void> FileWriter::write_all(std::span<const std::uint8_t> data) {
  // The packet around the data: length, type, id, handle length, handle, offset and data length. A
  // 4-byte handle makes 29 bytes, so a packet limit of 262144 leaves at most 262115 for data.
  std::size_t overhead = 4 + 1 + 4 + 4 + handle_.size() + 8 + 4;
  std::uint64_t chunk = client_.write_chunk();
  if (auto max_packet = client_.limits().max_packet_length; max_packet != 0) {
    // Equality is refused as well, since a chunk of 0 would never move pos forward.
    if (max_packet <= overhead) return fail(CoreError::io(IoKind::Other, "configured SFTP packet limit is too small for a write"));
    chunk = std::min<std::uint64_t>(chunk, max_packet - overhead);
  }
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (cancel_.is_cancelled()) return fail(CoreError::cancelled());
    // Waits for the oldest answer when the window is full, which bounds how many writes are
    // unconfirmed.
    while (in_flight_.size() >= client_.options().max_in_flight) {
      if (auto r = collect_one(); !r) return r;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, data.size() - pos));
    auto id = client_.next_id();
    wire::Packet p(wire::kWrite, id);
    p.str(handle_).u64(offset_).bytes(data.subspan(pos, n));
    auto t = client_.send(id, p);
    if (!t) return fail(as_stream_error(t.error()));
    in_flight_.push_back(*t);
    offset_ += n;
    pos += n;
  }
  return {};
}

Result<void> FileWriter::finish() {
  // The CLOSE goes out behind the writes still in flight, so the last round trip is shared.
  closed_ = true;
  auto id = client_.next_id();
  wire::Packet p(wire::kClose, id);
  p.str(handle_);
  auto close_ticket = client_.send(id, p);
  Result<void> result;
  while (!in_flight_.empty()) {
    // The first error is kept, but the remaining answers are still collected, so no ticket stays
    // in the pending map.
    if (auto r = collect_one(); !r && result) result = r;
  }
  if (!close_ticket) return fail(as_stream_error(close_ticket.error()));
  auto closed = Client::expect_ok(client_.wait(*close_ticket, &cancel_));
  // A failed write is reported ahead of the status of the CLOSE, as a successful close does not
  // make up for missing data.
  if (!result) return result;
  if (!closed) return fail(as_stream_error(closed.error()));
  return {};
}

}  // namespace jyr_core::fs::sftp
