/*
 * Runs the FTP control connection and opens the data connections beside it. A transfer goes
 * through open_data, then the caller moves the bytes, then finish_data or abort_transfer; until
 * one of these two has run, the transfer's final reply is still due, and any other command would
 * take it for its own answer. Control bytes pass from the stream into buffer_, are cut into lines
 * and fed to reader_ until a reply is complete. Errors that break the control connection go
 * through fail_control, which marks the client dead, whereas a refusal sent as a reply leaves it
 * usable.
 */
#include "core/fs/ftp/client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/timings.hpp"

namespace jyr_core::fs::ftp {

namespace {

constexpr const char* kTarget = "jyr_core::fs::ftp";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// After one of these it is unknown how much of a command or reply got through, so a later command
// could be matched with an old reply. An error built from a complete reply is not among them.
bool breaks_the_connection(const ClientError& err) {
  using K = ClientError::Kind;
  return err.kind == K::Io || err.kind == K::Tls || err.kind == K::Malformed || err.kind == K::Cancelled;
}

ClientError lost() { return ClientError::io("the connection to the server was lost"); }

// A data connection resumes a copy of the control connection's session. OpenSSL resumes with
// the very session object it is given and marks it spent when that connection ends badly (a
// server that drops the data connection without a close alert, a write after its end); the
// control connection's session must stay usable for every later data connection.
std::shared_ptr<const net::TlsSession> fresh_copy(const std::shared_ptr<const net::TlsSession>& session) {
  if (!session || session->get() == nullptr) return nullptr;
  SSL_SESSION* copy = SSL_SESSION_dup(session->get());
  // If the copy cannot be made, the shared session is offered itself, so resumption is still
  // tried.
  if (copy == nullptr) return session;
  return std::make_shared<const net::TlsSession>(copy);
}

}  // namespace

// tcp is a plain pointer kept beside the owned control stream. It may be null, in which case
// open_data refuses active mode.
Client::Client(std::unique_ptr<net::Stream> control, net::TcpStream* tcp, ClientSettings settings)
    : control_(std::move(control)), tcp_(tcp), settings_(std::move(settings)) {
  control_->set_timeout(runtime::timings().ftp_idle_timeout);
}

Client::~Client() {
  if (control_) control_->shutdown();
}

void Client::mark_dead() {
  alive_ = false;
  if (control_) control_->shutdown();
}

void Client::check_idle() {
  // Bytes left in buffer_ mean a reply is still to be read, so the connection is not judged here.
  if (!alive() || !control_ || !buffer_.empty()) return;
  const int fd = control_->native_handle();
  if (fd < 0) return;
  // Only the end of the peer's side counts: readable bytes alone may be TLS housekeeping.
  pollfd p{fd, POLLRDHUP, 0};
  // The zero timeout makes this a glance, not a wait. poll reports POLLHUP and POLLERR unasked,
  // but POLLRDHUP has to be requested.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    JYR_DEBUG(kTarget, "FTP: the server closed the idle control connection");
    mark_dead();
  }
}

// Unlike mark_dead, this leaves alive_ as it is; a read or write that then fails marks the client
// dead through fail_control.
void Client::shutdown() {
  if (control_) control_->shutdown();
}

ClientError Client::fail_control(ClientError err) {
  if (breaks_the_connection(err)) mark_dead();
  return err;
}

// The deadline is also kept in deadline_, because data connections opened later take their limits
// from it.
void Client::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
  control_->set_deadline(deadline);
}

// Shortens a wait to what the deadline leaves: a limit of 30000 ms with 4200 ms left gives 4200. A
// deadline already passed gives 1 ms, not zero or less. limit must be at least 1 ms, or std::clamp
// is undefined.
std::chrono::milliseconds Client::data_wait(std::chrono::milliseconds limit) const {
  if (!deadline_) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), limit);
}

ClientResult<std::string> Client::read_line() {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Whatever follows the newline stays for the next call: "220 a\r\n221" returns "220 a" and
      // keeps "221".
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only when no newline was found, so it bounds an unfinished line; buffer_ holds at
    // most kMaxLineLength plus one chunk.
    if (buffer_.size() > kMaxLineLength) return client_fail(fail_control(ClientError::malformed()));
    std::array<std::uint8_t, 16384> chunk{};
    auto n = control_->read_some(chunk, quiet_);
    if (!n) return client_fail(fail_control(ClientError::from_core(n.error())));
    if (*n == 0) return client_fail(fail_control(ClientError::io("the server closed the connection")));
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

ClientResult<Reply> Client::read_reply() {
  if (!alive()) return client_fail(lost());
  for (;;) {
    auto line = read_line();
    if (!line) return client_fail(line.error());
    auto r = reader_.feed(*line);
    if (!r) return client_fail(fail_control(r.error()));
    // feed yields nothing until the reply is complete: "220-Welcome" followed by "220 Ready" takes
    // two rounds and returns one reply.
    if (*r) {
      JYR_TRACE(kTarget, "FTP: <- {} {}", (*r)->code, (*r)->text());
      return std::move(**r);
    }
  }
}

ClientResult<void> Client::send_line(std::string_view line) {
  if (!alive()) return client_fail(lost());
  // The match is exact, so masking depends on callers writing the command in capitals with one
  // space after it.
  if (line.rfind("PASS ", 0) == 0) {
    JYR_TRACE(kTarget, "FTP: -> PASS ********");
  } else {
    JYR_TRACE(kTarget, "FTP: -> {}", line);
  }
  std::string wire = fmt::format("{}\r\n", line);
  auto w = control_->write_all(bytes_of(wire), quiet_);
  if (!w) return client_fail(fail_control(ClientError::from_core(w.error())));
  return {};
}

ClientResult<Reply> Client::command(std::string_view line) {
  if (auto s = send_line(line); !s) return client_fail(s.error());
  return read_reply();
}

ClientResult<Reply> Client::expect(std::string_view line, int code) {
  auto r = command(line);
  if (!r) return r;
  // An unexpected code was still read as a whole reply, so the connection stays in step and is not
  // marked dead.
  if (r->code != code) return client_fail(ClientError::from_reply(*r));
  return r;
}

ClientResult<Reply> Client::expect_done(std::string_view line) {
  auto r = command(line);
  if (!r) return r;
  if (r->code < 200 || r->code > 299) return client_fail(ClientError::from_reply(*r));
  return r;
}

ClientResult<void> Client::start_tls(const std::string& server_name) {
  net::TlsOptions opts;
  opts.server_name = server_name;
  auto tls = net::tls_connect(std::move(control_), opts, quiet_);
  if (!tls) {
    // control_ was moved into tls_connect, so there is no stream left to shut down; clearing
    // alive_ makes later commands fail before they reach for it.
    alive_ = false;
    return client_fail(ClientError::from_core(tls.error()));
  }
  // tls_ only borrows the stream that control_ owns from the next line on, and must be taken
  // before the move empties *tls.
  tls_ = tls->get();
  control_ = std::move(*tls);
  control_->set_timeout(runtime::timings().ftp_idle_timeout);
  return {};
}

std::shared_ptr<const net::TlsSession> Client::tls_session() const { return tls_ ? tls_->session() : nullptr; }

std::string Client::peer_host() const {
  std::string peer = control_->peer_address();
  // A bracketed address holds colons itself, so it is cut at the bracket: "[abc]:21" gives "abc".
  // Otherwise the last colon ends the host, and "host:21" gives "host".
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

ClientResult<std::unique_ptr<net::Stream>> Client::connect_passive(const runtime::CancelToken& token) {
  std::uint16_t port = 0;
  std::string host;
  if (settings_.mode == DataMode::ExtendedPassive) {
    auto r = command("EPSV");
    if (!r) return client_fail(r.error());
    if (r->code != 229) return client_fail(ClientError::from_reply(*r));
    auto p = parse_epsv(r->text());
    if (!p) return client_fail(p.error());
    port = *p;
    // An EPSV reply carries only a port; the host is the one the control connection already
    // reaches.
    host = peer_host();
  } else {
    auto r = command("PASV");
    if (!r) return client_fail(r.error());
    if (r->code != 227) return client_fail(ClientError::from_reply(*r));
    auto a = parse_pasv(r->text());
    if (!a) return client_fail(a.error());
    port = a->port;
    // A server behind address translation may announce an address that cannot be reached from
    // here; the workaround keeps only the port from its reply.
    host = settings_.address_workaround ? peer_host() : a->host;
  }
  // With an opener, the host worked out above is not used: data_host and the announced port decide
  // where the connection goes.
  if (settings_.opener) {
    auto s = settings_.opener(settings_.data_host, port, token);
    if (!s) return client_fail(ClientError::from_core(s.error()));
    return std::move(*s);
  }
  auto s = net::tcp_connect(host, port, data_wait(runtime::timings().ftp_idle_timeout), token);
  if (!s) return client_fail(ClientError::from_core(s.error()));
  return std::unique_ptr<net::Stream>(std::move(*s));
}

ClientResult<std::unique_ptr<net::Stream>> Client::accept_active(net::TcpListener& listener,
                                                                 const runtime::CancelToken& token) {
  const auto limit = data_wait(runtime::timings().ftp_active_accept);
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string peer = peer_host();
  for (;;) {
    // Counted against an end fixed once, so strangers cannot prolong the wait: with a limit of
    // 10000 ms, one turned away after 3000 ms leaves 7000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return client_fail(ClientError::io(fmt::format("no data connection arrived within {} ms", limit.count())));
    }
    auto s = listener.accept(left, token);
    if (!s) return client_fail(ClientError::from_core(s.error()));
    std::string from = (*s)->peer_address();
    std::string host = !from.empty() && from.front() == '[' ? from.substr(1, from.find(']') - 1)
                                                            : from.substr(0, from.rfind(':'));
    if (host == peer) return std::unique_ptr<net::Stream>(std::move(*s));
    // Only the server may connect: anyone else is turned away and the wait goes on.
    JYR_DEBUG(kTarget, "FTP: ignored a data connection from {}", from);
  }
}

// The data address is settled before the transfer command is sent. Passive mode also connects
// beforehand, while active mode only listens and accepts after the server's preliminary reply.
ClientResult<DataConnection> Client::open_data(std::string_view line, const runtime::CancelToken& token) {
  if (!alive()) return client_fail(lost());
  std::unique_ptr<net::Stream> stream;
  std::unique_ptr<net::TcpListener> listener;
  if (settings_.mode == DataMode::Active) {
    if (tcp_ == nullptr) return client_fail(ClientError::io("active mode needs a direct connection"));
    // Port 0 lets the system pick a free port, which local_port then reports for the command
    // below.
    auto l = net::TcpListener::bind(tcp_->local_ip(), 0);
    if (!l) return client_fail(ClientError::from_core(l.error()));
    listener = std::move(*l);
    const std::uint16_t port = listener->local_port();
    // PORT can express only IPv4 addresses, so IPv6 needs EPRT.
    ClientResult<Reply> r = tcp_->is_ipv6() ? expect(fmt::format("EPRT {}", eprt_argument(tcp_->local_ip(), true, port)), 200)
                                            : expect(fmt::format("PORT {}", port_argument(tcp_->local_ip(), port)), 200);
    if (!r) return client_fail(r.error());
  } else {
    auto s = connect_passive(token);
    if (!s) return client_fail(s.error());
    stream = std::move(*s);
  }

  auto opened = command(line);
  if (!opened) return client_fail(opened.error());
  // A refusal such as 550 is already the final reply. Nothing more is due, so the data stream is
  // dropped without a resync.
  if (!opened->positive_preliminary()) {
    if (stream) stream->shutdown();
    return client_fail(ClientError::from_reply(*opened));
  }

  // From here on the server is inside the transfer: a failure must bring it back in step.
  auto broken = [&](ClientError err) {
    // stream is null when the accept failed or tls_connect has taken it over.
    if (stream) stream->shutdown();
    resync();
    return client_fail(std::move(err));
  };
  if (listener) {
    auto s = accept_active(*listener, token);
    if (!s) return broken(s.error());
    stream = std::move(*s);
  }
  // Under a deadline (the connect's), every wait of the data connection ends by it too.
  if (deadline_) stream->set_deadline(deadline_);
  bool tls = false;
  if (settings_.data_tls) {
    net::TlsOptions opts;
    opts.server_name = settings_.tls_name;
    // Some servers refuse a data connection that does not resume the control connection's session.
    opts.resume = fresh_copy(tls_session());
    // The end of the data is confirmed by the final reply on the (protected) control connection.
    opts.allow_unclean_end = true;
    auto t = net::tls_connect(std::move(stream), opts, token);
    if (!t) return broken(ClientError::from_core(t.error()));
    last_data_reused_ = (*t)->session_reused();
    stream = std::move(*t);
    tls = true;
  }
  // Set after the TLS step, because that step may have replaced the stream object.
  stream->set_timeout(runtime::timings().ftp_idle_timeout);
  DataConnection data;
  data.stream_ = std::move(stream);
  data.opened_ = std::move(*opened);
  data.tls_ = tls;
  return data;
}

ClientResult<Reply> Client::finish_data(DataConnection data) {
  // open_data sets tls_ only when tls_connect supplied the stream, which is what makes the
  // static_cast below valid.
  if (data.tls_) {
    // After our close alert the server ends the connection; what it sent meanwhile (session
    // tickets, its own alert) is read first, since closing a socket with unread bytes resets
    // the connection, and a server that sees the reset fails the upload.
    auto& tls = static_cast<net::TlsStream&>(*data.stream_);
    if (tls.close_notify(quiet_)) {
      tls.set_timeout(runtime::timings().ftp_abort_drain);
      std::array<std::uint8_t, 4096> sink{};
      for (;;) {
        auto n = tls.read_some(sink, quiet_);
        // A read error or timeout merely ends the draining; the server's final reply decides
        // whether the transfer succeeded.
        if (!n || *n == 0) break;
      }
    }
  }
  // Must come before the reply is read: on an upload without TLS, the close is what tells the
  // server the file has ended, and both sides would otherwise wait for each other.
  data.stream_->shutdown();
  data.stream_.reset();
  auto r = read_reply();
  if (!r) return r;
  if (r->code < 200 || r->code > 299) return client_fail(ClientError::from_reply(*r));
  return r;
}

// Returns no result: if the connection cannot be brought back in step, resync marks the client
// dead.
void Client::abort_transfer(DataConnection data) {
  if (data.stream_) data.stream_->shutdown();
  data.stream_.reset();
  resync();
}

void Client::resync() {
  if (!alive()) return;
  const auto limit = runtime::timings().ftp_abort_drain;
  control_->set_timeout(limit);
  // The timeout limits a single wait, the deadline the whole exchange, so a server trickling out
  // replies cannot stretch it.
  control_->set_deadline(std::chrono::steady_clock::now() + limit);
  // How many replies ABOR brings varies between servers, so NOOP serves as an end mark: after 426,
  // 226 and 200 the loop has read three replies and stops at the 200.
  bool ok = send_line("ABOR") && send_line("NOOP");
  // Whatever the transfer and ABOR answer comes first; NOOP's 200 is the last reply due.
  while (ok) {
    auto r = read_reply();
    if (!r) {
      ok = false;
      break;
    }
    if (r->code == 200) break;
  }
  if (!ok) {
    JYR_DEBUG(kTarget, "FTP: the connection did not come back in step after a broken-off transfer");
    // Replies may still be outstanding, so the connection is given up rather than risk pairing
    // them with later commands.
    mark_dead();
    return;
  }
  control_->set_deadline(std::nullopt);
  control_->set_timeout(runtime::timings().ftp_idle_timeout);
}

}  // namespace jyr_core::fs::ftp
