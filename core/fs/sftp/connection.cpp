#include "core/fs/sftp/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/fs/sftp/errors.hpp"
#include "core/log/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::sftp {

namespace {

constexpr const char* kTarget = "jyr_core::fs::sftp";
// What run keeps of each stream before it drops further chunks.
constexpr std::size_t kRunLimit = 1024 * 1024;
// The receive window each bridged channel grants (libssh grows its window to what a read asks
// for); kChannelWindow, see bench/sftp_bench.cpp.
constexpr std::uint32_t kWindow = kChannelWindow;
// One read from our end of a socketpair.
constexpr std::size_t kBridgeChunk = 256 * 1024;
// The most one read of a shell's output takes.
constexpr std::size_t kTerminalRead = 1024 * 1024;

std::mutex g_timings_mu;
SshTimings g_timings;

}  // namespace

SshTimings ssh_timings() {
  std::lock_guard lk(g_timings_mu);
  return g_timings;
}

SshTimings set_ssh_timings(const SshTimings& t) {
  std::lock_guard lk(g_timings_mu);
  return std::exchange(g_timings, t);
}

namespace {

CoreError session_error(ssh_session s, std::string_view fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  std::string text = (e && *e) ? e : std::string(fallback);
  return map_ssh_error(SshFailure::Other, std::move(text));
}

// Closes a channel unless the server has, and frees it (null: nothing).
void free_channel(ssh_channel ch) {
  if (!ch) return;
  if (!ssh_channel_is_closed(ch)) ssh_channel_close(ch);
  ssh_channel_free(ch);
}

// Writes what the channel's window takes of `bytes` from `pos` on, setting `progress` when some
// went; false on a channel error.
bool write_window(ssh_channel ch, const std::vector<std::uint8_t>& bytes, std::size_t& pos, bool& progress) {
  if (pos >= bytes.size()) return true;
  const std::uint32_t window = ssh_channel_window_size(ch);
  if (window == 0) return true;
  const auto n = std::min<std::size_t>(window, bytes.size() - pos);
  const int w = ssh_channel_write(ch, bytes.data() + pos, static_cast<std::uint32_t>(n));
  if (w == SSH_ERROR) return false;
  if (w > 0) {
    pos += static_cast<std::size_t>(w);
    progress = true;
  }
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Exit status of a channel, caught through the channel callbacks (libssh keeps the data itself).
// Attached as soon as the channel exists: a command that ends at once has its status on the way
// in the same read as the reply to the exec request, before anyone collects its output. Detach
// it before the channel is freed: libssh keeps a freed channel until the server's close.
struct ExitWatch {
  std::optional<std::uint32_t> status;
  ssh_channel_callbacks_struct cb{};
  ssh_channel ch = nullptr;

  explicit ExitWatch(ssh_channel c) : ch(c) {
    cb.userdata = this;
    cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* user) {
      static_cast<ExitWatch*>(user)->status = static_cast<std::uint32_t>(status);
    };
    ssh_callbacks_init(&cb);
    ssh_add_channel_callbacks(ch, &cb);
  }
  ~ExitWatch() { detach(); }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  void detach() {
    if (ch) ssh_remove_channel_callbacks(ch, &cb);
    ch = nullptr;
  }
};

}  // namespace

// ---- the I/O thread's state ----

struct SshConnection::Impl {
  ssh_session session = nullptr;
  std::string label;
  int wake_fd = -1;
  std::weak_ptr<Impl> self;
  std::atomic<bool> alive{true};
  std::atomic<bool> stop{false};
  runtime::TaskHandle thread;

  // A request handed to the I/O thread.
  struct Op {
    virtual ~Op() = default;
    // One non-blocking step; true when the op is finished (it has answered its caller).
    virtual bool step(Impl& io) = 0;
    // The session ended before the op finished.
    virtual void fail(const CoreError& err) = 0;
    std::atomic<bool> abandoned{false};
  };

  // A channel the I/O thread services on every pass.
  struct Entry {
    virtual ~Entry() = default;
    // Moves what can be moved; false when the entry is finished and can go.
    virtual bool service(Impl& io) = 0;
    // The session ended.
    virtual void end(Impl& io) = 0;
    // Descriptor and events to wait for (fd -1: none).
    virtual pollfd want() const { return pollfd{-1, 0, 0}; }
  };

  std::mutex mu;
  std::deque<std::shared_ptr<Op>> incoming;
  std::list<std::shared_ptr<Op>> ops;
  std::list<std::unique_ptr<Entry>> entries;

  // Keep-alives.
  std::chrono::steady_clock::time_point last_rx = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_probe{};
  int unanswered = 0;
  std::optional<CoreError> end_error;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Queues an op; false when the I/O thread has ended.
  bool post(std::shared_ptr<Op> op) {
    {
      std::lock_guard lk(mu);
      if (!alive.load()) return false;
      incoming.push_back(std::move(op));
    }
    wake();
    return true;
  }

  CoreError gone() const {
    if (end_error) return *end_error;
    return map_ssh_error(SshFailure::ChannelGone, "the SSH session has ended");
  }

  void run();
  void finish(CoreError err);
};

namespace {

using Impl = SshConnection::Impl;

// Pumps one channel to one end of a socketpair, both ways, with back-pressure: nothing is read
// from one side while the other has not taken the last read.
struct Bridge final : Impl::Entry {
  ssh_channel ch;
  int fd;
  std::unique_ptr<std::uint8_t[]> from_ch_buf{new std::uint8_t[kWindow]};
  std::size_t from_ch_len = 0, from_ch_pos = 0;
  std::vector<std::uint8_t> to_ch;
  std::size_t to_ch_pos = 0;
  bool fd_eof = false;
  bool fd_write_closed = false;

  Bridge(ssh_channel c, int f) : ch(c), fd(f) { set_nonblocking(fd); }
  ~Bridge() override {
    if (fd >= 0) ::close(fd);
    free_channel(ch);
  }

  bool service(Impl&) override {
    bool progress = true;
    for (int rounds = 0; progress && rounds < 64; ++rounds) {
      progress = false;
      // Channel to descriptor.
      if (from_ch_pos == from_ch_len && !fd_write_closed) {
        from_ch_len = from_ch_pos = 0;
        // Asking for the whole window makes libssh grant it to the server.
        int n = ssh_channel_read_timeout(ch, from_ch_buf.get(), kWindow, 0, 0);
        if (n > 0) {
          from_ch_len = static_cast<std::size_t>(n);
          progress = true;
        } else if (n == SSH_ERROR) {
          return false;
        }
      }
      if (from_ch_pos < from_ch_len) {
        ssize_t w = ::send(fd, from_ch_buf.get() + from_ch_pos, from_ch_len - from_ch_pos, MSG_NOSIGNAL);
        if (w > 0) {
          from_ch_pos += static_cast<std::size_t>(w);
          progress = true;
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return false;  // our end is gone
        }
      }
      // Descriptor to channel.
      if (to_ch_pos == to_ch.size() && !fd_eof) {
        to_ch.resize(kBridgeChunk);
        ssize_t r = ::recv(fd, to_ch.data(), to_ch.size(), 0);
        if (r > 0) {
          to_ch.resize(static_cast<std::size_t>(r));
          to_ch_pos = 0;
          progress = true;
        } else {
          to_ch.clear();
          to_ch_pos = 0;
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            fd_eof = true;
            ssh_channel_send_eof(ch);
          }
        }
      }
      if (!write_window(ch, to_ch, to_ch_pos, progress)) return false;
    }
    // The server's end of file reaches our end once everything before it is through.
    if (from_ch_pos == from_ch_len && !fd_write_closed && ssh_channel_is_eof(ch) &&
        ssh_channel_poll(ch, 0) <= 0) {
      ::shutdown(fd, SHUT_WR);
      fd_write_closed = true;
    }
    if (ssh_channel_is_closed(ch) && from_ch_pos == from_ch_len) return false;
    if (fd_eof && fd_write_closed) return false;
    return true;
  }

  void end(Impl&) override {}

  pollfd want() const override {
    short ev = 0;
    if (from_ch_pos < from_ch_len) ev |= POLLOUT;
    if (!fd_eof && to_ch_pos == to_ch.size() && ssh_channel_window_size(ch) > 0) ev |= POLLIN;
    return pollfd{fd, ev, 0};
  }
};

// What a link's writers and the I/O thread share: the bytes queued for the server and the end.
struct LinkState final : Link {
  std::weak_ptr<Impl> io;
  std::mutex mu;
  std::condition_variable room;
  std::vector<std::uint8_t> queued;
  bool closing = false;
  bool ended = false;

  Result<void> write(std::span<const std::uint8_t> data) override {
    bool wake = false;
    {
      std::unique_lock lk(mu);
      // The I/O thread takes the whole queue at once, so more than a window waits only while it
      // has a window's worth of its own to write.
      room.wait(lk, [&] { return ended || closing || queued.size() < kWindow; });
      if (ended || closing) return fail(sftp_unexpected("channel closed"));
      wake = queued.empty();  // else the I/O thread has not taken the last bytes yet
      queued.insert(queued.end(), data.begin(), data.end());
    }
    if (wake) {
      if (auto i = io.lock()) i->wake();
    }
    return {};
  }

  void close() override {
    {
      std::lock_guard lk(mu);
      if (closing) return;
      closing = true;
    }
    room.notify_all();
    if (auto i = io.lock()) i->wake();
  }

  void end() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    room.notify_all();
  }
};

// The I/O thread's side of a link: the server's bytes to the receiver as they come, the queued
// bytes to the channel as its window allows.
struct LinkEntry final : Impl::Entry {
  ssh_channel ch;
  std::shared_ptr<LinkState> link;
  std::shared_ptr<LinkReceiver> receiver;
  std::unique_ptr<std::uint8_t[]> from_ch_buf{new std::uint8_t[kWindow]};
  std::vector<std::uint8_t> to_ch;
  std::size_t to_ch_pos = 0;
  bool done = false;

  LinkEntry(ssh_channel c, std::shared_ptr<LinkState> l, std::shared_ptr<LinkReceiver> r)
      : ch(c), link(std::move(l)), receiver(std::move(r)) {}
  ~LinkEntry() override {
    finish(sftp_unexpected("channel closed"));
    free_channel(ch);
  }

  void finish(const CoreError& why) {
    if (done) return;
    done = true;
    link->end();
    receiver->on_end(why);
  }

  bool service(Impl&) override {
    bool closing = false;
    {
      std::lock_guard lk(link->mu);
      closing = link->closing;
    }
    if (closing) {
      finish(sftp_unexpected("the SFTP session was closed"));
      return false;
    }
    bool progress = true;
    for (int rounds = 0; progress && rounds < 64; ++rounds) {
      progress = false;
      // Asking for the whole window makes libssh grant it to the server.
      int n = ssh_channel_read_timeout(ch, from_ch_buf.get(), kWindow, 0, 0);
      if (n > 0) {
        receiver->on_bytes(std::span<const std::uint8_t>(from_ch_buf.get(), static_cast<std::size_t>(n)));
        progress = true;
      } else if (n == SSH_ERROR) {
        return false;
      }
      if (to_ch_pos == to_ch.size()) {
        to_ch.clear();
        to_ch_pos = 0;
        {
          std::lock_guard lk(link->mu);
          to_ch.swap(link->queued);
        }
        if (!to_ch.empty()) link->room.notify_all();
      }
      if (!write_window(ch, to_ch, to_ch_pos, progress)) return false;
    }
    // The server's end of file ends the stream once everything before it has been handed on.
    if (ssh_channel_is_closed(ch) || (ssh_channel_is_eof(ch) && ssh_channel_poll(ch, 0) <= 0)) return false;
    return true;
  }

  void end(Impl&) override { finish(sftp_unexpected("channel closed")); }
};

// Collects what one command prints, until the channel closes.
struct Collector final : Impl::Entry {
  ssh_channel ch;
  std::unique_ptr<ExitWatch> watch;
  ExitWatch& exit;
  std::string out, err;
  runtime::OneshotSender<Result<CommandOutput>> reply;
  std::vector<char> buf = std::vector<char>(64 * 1024);

  Collector(ssh_channel c, std::unique_ptr<ExitWatch> w, runtime::OneshotSender<Result<CommandOutput>> r)
      : ch(c), watch(std::move(w)), exit(*watch), reply(std::move(r)) {}
  ~Collector() override {
    watch->detach();
    free_channel(ch);
  }

  void drain(int is_stderr, std::string& into) {
    for (;;) {
      int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<std::uint32_t>(buf.size()), is_stderr);
      if (n <= 0) return;
      // A chunk joins its stream while the stream is under the limit; later ones are dropped.
      if (into.size() < kRunLimit) into.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  bool service(Impl&) override {
    drain(0, out);
    drain(1, err);
    if (ssh_channel_is_closed(ch)) {
      reply.send(CommandOutput{text::lossy_utf8(out), text::lossy_utf8(err), exit.status});
      return false;
    }
    return true;
  }

  void end(Impl&) override {
    // The session ended: the command's channel has gone with it.
    reply.send(CommandOutput{text::lossy_utf8(out), text::lossy_utf8(err), exit.status});
  }
};

// One interactive shell: output goes to the terminal's output queue, input comes as ops. While
// the terminal's backlog is full the channel is not read: libssh then grants the server no more
// window, and the shell waits until the reader has passed its output on.
struct Terminal final : Impl::Entry {
  ssh_channel ch;
  std::unique_ptr<ExitWatch> watch;
  ExitWatch& exit;
  runtime::Sender<TerminalOutput> output;
  std::shared_ptr<TerminalBacklog> backlog;
  runtime::CancelToken pump_stop;
  std::vector<std::uint8_t> pending;
  std::size_t pending_pos = 0;
  bool closing = false;
  // One read takes what libssh holds, up to this: a shell printing fast reaches the page in
  // few large messages, a typed key's echo at once in a small one.
  std::vector<char> buf = std::vector<char>(kTerminalRead);

  Terminal(ssh_channel c, std::unique_ptr<ExitWatch> w, runtime::Sender<TerminalOutput> o,
           std::shared_ptr<TerminalBacklog> b, runtime::CancelToken stop)
      : ch(c), watch(std::move(w)), exit(*watch), output(std::move(o)), backlog(std::move(b)),
        pump_stop(std::move(stop)) {}
  ~Terminal() override {
    pump_stop.cancel();
    watch->detach();
    free_channel(ch);
  }

  void finish() {
    output.send(TerminalExit{exit.status});
    output.close();
    pump_stop.cancel();
  }

  bool service(Impl&) override {
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      // A full backlog leaves the bytes in libssh's buffer (a closing channel stays open in
      // libssh until they are read, so none is lost to the close).
      while (!backlog->full()) {
        int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<std::uint32_t>(buf.size()), is_stderr);
        if (n <= 0) break;
        const auto size = static_cast<std::size_t>(n);
        backlog->add(size);
        // With nobody reading any more the bytes are dropped and the shell goes on.
        if (!output.send(TerminalBytes{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)})) backlog->release(size);
      }
    }
    while (pending_pos < pending.size() && ssh_channel_window_size(ch) > 0) {
      auto n = std::min<std::size_t>(ssh_channel_window_size(ch), pending.size() - pending_pos);
      int w = ssh_channel_write(ch, pending.data() + pending_pos, static_cast<std::uint32_t>(n));
      if (w == SSH_ERROR) {
        finish();
        return false;
      }
      if (w == 0) break;
      pending_pos += static_cast<std::size_t>(w);
    }
    if (pending_pos == pending.size()) {
      pending.clear();
      pending_pos = 0;
    }
    if (ssh_channel_is_closed(ch) || closing) {
      if (closing && !ssh_channel_is_closed(ch)) ssh_channel_close(ch);
      finish();
      return false;
    }
    return true;
  }

  void end(Impl&) override { finish(); }
};

// Opens a channel and makes an entry of it.
struct OpenOp final : Impl::Op {
  enum class Kind { Subsystem, DirectTcpip, Exec, Shell } kind;
  std::string text;  // subsystem name, host or command
  std::uint16_t port = 0;
  std::uint32_t cols = 0, rows = 0;
  int stage = 0;
  ssh_channel ch = nullptr;
  std::unique_ptr<ExitWatch> watch;  // commands and shells, from the channel's start
  // Answers: a descriptor for the bridges, a terminal handle for the shell; run answers through
  // `run_reply` once the command ends.
  runtime::OneshotSender<Result<int>> fd_reply;
  // A subsystem with a receiver is a link, answered here.
  std::shared_ptr<LinkReceiver> receiver;
  runtime::OneshotSender<Result<std::shared_ptr<Link>>> link_reply;
  runtime::OneshotSender<Result<CommandOutput>> run_reply;
  runtime::OneshotSender<Result<TerminalHandle>> term_reply;
  Terminal** term_out = nullptr;

  ~OpenOp() override {
    watch.reset();
    if (ch) ssh_channel_free(ch);
  }

  void answer_error(const CoreError& err) {
    switch (kind) {
      case Kind::Subsystem:
      case Kind::DirectTcpip:
        if (receiver) {
          link_reply.send(tl::unexpected(err));
        } else {
          fd_reply.send(tl::unexpected(err));
        }
        break;
      case Kind::Exec:
        run_reply.send(tl::unexpected(err));
        break;
      case Kind::Shell:
        term_reply.send(tl::unexpected(err));
        break;
    }
  }

  void fail(const CoreError& err) override { answer_error(err); }

  bool step(Impl& io) override {
    if (stage == 0) {
      ch = ssh_channel_new(io.session);
      if (!ch) {
        answer_error(session_error(io.session, "cannot make a channel"));
        return true;
      }
      if (kind == Kind::Exec || kind == Kind::Shell) watch = std::make_unique<ExitWatch>(ch);
      stage = 1;
    }
    if (stage == 1) {
      int rc = kind == Kind::DirectTcpip ? ssh_channel_open_forward(ch, text.c_str(), port, "127.0.0.1", 0)
                                         : ssh_channel_open_session(ch);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        answer_error(session_error(io.session, "the channel could not be opened"));
        return true;
      }
      stage = 2;
    }
    if (stage == 2) {
      int rc = SSH_OK;
      if (kind == Kind::Subsystem) rc = ssh_channel_request_subsystem(ch, text.c_str());
      if (kind == Kind::Exec) rc = ssh_channel_request_exec(ch, text.c_str());
      if (kind == Kind::Shell) {
        rc = ssh_channel_request_pty_size(ch, "xterm-256color", static_cast<int>(cols), static_cast<int>(rows));
        // A refused pty shows only in what the channel does next.
        if (rc == SSH_ERROR) rc = SSH_OK;
      }
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        answer_error(session_error(io.session, "the request was refused"));
        return true;
      }
      stage = 3;
    }
    if (stage == 3 && kind == Kind::Shell) {
      int rc = ssh_channel_request_shell(ch);
      if (rc == SSH_AGAIN) return false;
      // A refused shell closes the channel; the terminal then ends at once.
    }
    if (abandoned.load()) return true;  // the channel goes with the op
    ssh_channel c = std::exchange(ch, nullptr);
    if (receiver) {
      auto state = std::make_shared<LinkState>();
      state->io = io.self;
      io.entries.push_back(std::make_unique<LinkEntry>(c, state, std::move(receiver)));
      // Nobody to take it: the entry closes the channel on its next pass.
      if (!link_reply.send(state)) state->close();
      return true;
    }
    switch (kind) {
      case Kind::Subsystem:
      case Kind::DirectTcpip: {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
          ssh_channel_close(c);
          ssh_channel_free(c);
          answer_error(map_ssh_error(SshFailure::Io, IoError::from_errno(errno).description));
          return true;
        }
        for (int fd : sv) {
          int size = 4 * 1024 * 1024;
          ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        io.entries.push_back(std::make_unique<Bridge>(c, sv[1]));
        if (!fd_reply.send(sv[0])) ::close(sv[0]);
        break;
      }
      case Kind::Exec:
        io.entries.push_back(std::make_unique<Collector>(c, std::move(watch), std::move(run_reply)));
        break;
      case Kind::Shell: {
        auto [out_tx, out_rx] = runtime::channel<TerminalOutput>(0);
        auto [in_tx, in_rx] = runtime::channel<TerminalInput>(0);
        auto backlog = std::make_shared<TerminalBacklog>();
        // Room in the backlog wakes the I/O thread, which then reads the channel again.
        backlog->on_room([weak = io.self] {
          if (auto i = weak.lock()) i->wake();
        });
        runtime::CancelToken stop;
        auto term = std::make_unique<Terminal>(c, std::move(watch), std::move(out_tx), backlog, stop);
        Terminal* raw = term.get();
        io.entries.push_back(std::move(term));
        // The pump hands the input to the I/O thread; it ends with the terminal or the input.
        struct Input final : Impl::Op {
          Terminal* term;
          std::optional<TerminalInput> msg;  // none: the input has ended
          bool step(Impl& io2) override {
            bool present = false;
            for (auto& e : io2.entries)
              if (e.get() == term) present = true;
            if (!present) return true;
            if (!msg) {
              term->closing = true;
            } else if (auto* d = std::get_if<TerminalBytes>(&*msg)) {
              term->pending.insert(term->pending.end(), d->data.begin(), d->data.end());
            } else if (auto* r = std::get_if<TerminalResize>(&*msg)) {
              ssh_channel_change_pty_size(term->ch, static_cast<int>(r->cols), static_cast<int>(r->rows));
            }
            return true;
          }
          void fail(const CoreError&) override {}
        };
        // The Impl outlives the pump: the pump holds it through the shared pointer it was given.
        auto keep = io.self.lock();
        auto rx = std::make_shared<runtime::Receiver<TerminalInput>>(std::move(in_rx));
        runtime::spawn("ssh-terminal-pump", [keep, raw, rx, stop] {
          for (;;) {
            auto msg = rx->recv(&stop);
            if (stop.is_cancelled()) return;
            auto op = std::make_shared<Input>();
            op->term = raw;
            op->msg = std::move(msg);
            bool ended = !op->msg.has_value();
            if (!keep->post(op) || ended) return;
          }
        });
        term_reply.send(TerminalHandle{std::move(in_tx), std::move(out_rx), std::move(backlog)});
        break;
      }
    }
    return true;
  }
};

struct DisconnectOp final : Impl::Op {
  bool step(Impl& io) override {
    io.stop = true;
    return true;
  }
  void fail(const CoreError&) override {}
};

}  // namespace

void SshConnection::Impl::finish(CoreError err) {
  {
    std::lock_guard lk(mu);
    if (!end_error) end_error = err;
    alive = false;
  }
  for (auto& op : ops) op->fail(*end_error);
  ops.clear();
  std::deque<std::shared_ptr<Op>> rest;
  {
    std::lock_guard lk(mu);
    rest.swap(incoming);
  }
  for (auto& op : rest) op->fail(*end_error);
  for (auto& e : entries) e->end(*this);
  entries.clear();
}

void SshConnection::Impl::run() {
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lk(mu);
      while (!incoming.empty()) {
        ops.push_back(std::move(incoming.front()));
        incoming.pop_front();
      }
    }
    for (auto it = ops.begin(); it != ops.end();) {
      if ((*it)->step(*this)) {
        it = ops.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = entries.begin(); it != entries.end();) {
      if (!(*it)->service(*this)) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    if (stop) {
      finish(map_ssh_error(SshFailure::Disconnected, "the session was disconnected"));
      ssh_disconnect(session);
      break;
    }
    if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      const char* e = ssh_get_error(session);
      finish(map_ssh_error(SshFailure::Disconnected, e && *e ? e : "the server closed the connection"));
      break;
    }

    // Keep-alives: any traffic from the server counts as an answer.
    auto now = std::chrono::steady_clock::now();
    auto t = ssh_timings();
    if (now - last_rx >= t.keepalive_interval && now - last_probe >= t.keepalive_interval) {
      if (unanswered >= t.keepalive_max) {
        finish(map_ssh_error(SshFailure::KeepAliveTimeout,
                             fmt::format("no answer to {} keep-alives; the connection is dead", unanswered)));
        break;
      }
      ssh_send_keepalive(session);
      ++unanswered;
      last_probe = now;
    }
    auto since = std::max(last_rx, last_probe);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(since + t.keepalive_interval - now);
    int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 1, 60'000));

    fds.clear();
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    int sfd = ssh_get_fd(session);
    short sev = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) sev |= POLLOUT;
    fds.push_back(pollfd{sfd, sev, 0});
    for (auto& e : entries) {
      auto p = e->want();
      if (p.fd >= 0 && p.events) fds.push_back(p);
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      finish(map_ssh_error(SshFailure::Io, IoError::from_errno(errno).description));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      last_rx = std::chrono::steady_clock::now();
      unanswered = 0;
    }
    if (fds[1].revents) {
      // libssh reads the socket in small pieces per poll round: go on while it finds more, then let
      // the channels take what arrived.
      for (int round = 0; round < 1024; ++round) {
        if (ssh_event_dopoll(event, 0) != SSH_OK) break;
      }
    }
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  ssh_free(session);
  session = nullptr;
}

// ---- SshConnection ----

Result<std::shared_ptr<SshConnection>> SshConnection::start(ssh_session_struct* session, std::string label,
                                                            std::shared_ptr<SshConnection> upstream) {
  auto impl = std::make_shared<Impl>();
  impl->session = session;
  impl->label = std::move(label);
  impl->self = impl;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    ssh_free(session);
    impl->session = nullptr;
    return fail(map_ssh_error(SshFailure::Io, IoError::from_errno(errno).description));
  }
  ssh_set_blocking(session, 0);
  impl->thread = runtime::spawn("ssh-io", [impl] { impl->run(); });
  if (!impl->thread) {
    ssh_free(session);
    impl->session = nullptr;
    return fail(map_ssh_error(SshFailure::Io, "cannot start the SSH I/O thread"));
  }
  return std::shared_ptr<SshConnection>(new SshConnection(std::move(impl), std::move(upstream)));
}

SshConnection::SshConnection(std::shared_ptr<Impl> impl, std::shared_ptr<SshConnection> upstream)
    : impl_(std::move(impl)), upstream_(std::move(upstream)) {}

SshConnection::~SshConnection() { disconnect(); }

void SshConnection::disconnect() {
  if (impl_->thread) {
    if (!impl_->post(std::make_shared<DisconnectOp>())) {
      // Already ended on its own.
    }
    impl_->thread.join();
    impl_->thread = runtime::TaskHandle();
  }
  if (upstream_) upstream_->disconnect();
}

bool SshConnection::alive() const { return impl_->alive.load() && (!upstream_ || upstream_->alive()); }

namespace {

template <class T>
Result<T> await(Impl& io, runtime::OneshotReceiver<Result<T>>& rx, Impl::Op& op, const runtime::CancelToken* cancel) {
  auto v = cancel ? rx.recv(*cancel) : rx.recv();
  if (v) return std::move(*v);
  op.abandoned = true;
  if (cancel && cancel->is_cancelled()) return fail(CoreError::cancelled());
  return fail(io.gone());
}

}  // namespace

namespace {

// Posts an open request whose answer comes through `slot` and waits for it.
template <class T>
Result<T> submit(Impl& io, std::shared_ptr<OpenOp> op, runtime::OneshotSender<Result<T>> OpenOp::*slot,
                 const runtime::CancelToken* cancel) {
  auto [tx, rx] = runtime::oneshot<Result<T>>();
  (*op).*slot = std::move(tx);
  if (!io.post(op)) return fail(io.gone());
  return await(io, rx, *op, cancel);
}

std::shared_ptr<OpenOp> open_op(OpenOp::Kind kind, std::string text) {
  auto op = std::make_shared<OpenOp>();
  op->kind = kind;
  op->text = std::move(text);
  return op;
}

}  // namespace

Result<std::shared_ptr<Link>> SshConnection::open_subsystem_link(const std::string& name,
                                                                 std::shared_ptr<LinkReceiver> receiver,
                                                                 const runtime::CancelToken* cancel) {
  auto op = open_op(OpenOp::Kind::Subsystem, name);
  op->receiver = std::move(receiver);
  return submit(*impl_, std::move(op), &OpenOp::link_reply, cancel);
}

Result<int> SshConnection::open_direct_tcpip(const std::string& host, std::uint16_t port,
                                             const runtime::CancelToken* cancel) {
  auto op = open_op(OpenOp::Kind::DirectTcpip, host);
  op->port = port;
  return submit(*impl_, std::move(op), &OpenOp::fd_reply, cancel);
}

Result<CommandOutput> SshConnection::run(const std::string& command) {
  return submit(*impl_, open_op(OpenOp::Kind::Exec, command), &OpenOp::run_reply, nullptr);
}

Result<TerminalHandle> SshConnection::open_terminal(std::uint32_t cols, std::uint32_t rows) {
  auto op = open_op(OpenOp::Kind::Shell, {});
  op->cols = cols;
  op->rows = rows;
  return submit(*impl_, std::move(op), &OpenOp::term_reply, nullptr);
}

}  // namespace jyr_core::fs::sftp
