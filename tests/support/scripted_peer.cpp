/*
 * Runs a test's script over accepted loopback connections, one after the other, on a single
 * background thread. stop_ interrupts the waits in accept and read, done_ tells that the thread
 * has left its loop, and mu_ guards what the thread shares with the test. Each PeerConnection
 * gathers its own bytes, which join the peer's total once its script returns.
 */
#include "tests/support/scripted_peer.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

namespace jyr_test {

using namespace std::chrono_literals;
using jyr_core::runtime::CancelToken;

namespace {
constexpr auto kLimit = 10s;
}

PeerConnection::PeerConnection(jyr_core::net::TcpStream& stream, CancelToken stop)
    : stream_(stream), stop_(std::move(stop)) {
  stream_.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
}

std::string PeerConnection::read(std::size_t n) {
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  while (out.size() < n) {
    // Asks for no more than is still missing, so later bytes stay in the stream: read(5000) wants
    // at most 4096 first, and 904 once those have come.
    auto want = std::min(buf.size(), n - out.size());
    auto r = stream_.read_some(std::span(buf.data(), want), stop_);
    if (!r || *r == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  received_ += out;
  return out;
}

std::string PeerConnection::read_until(std::string_view delimiter) {
  std::string out;
  while (!out.ends_with(delimiter)) {
    // Reading single bytes leaves whatever follows the delimiter for the next read.
    std::array<std::uint8_t, 1> b{};
    auto r = stream_.read_some(b, stop_);
    if (!r || *r == 0) break;
    out.push_back(static_cast<char>(b[0]));
  }
  received_ += out;
  return out;
}

void PeerConnection::send(std::string_view bytes) { (void)stream_.write_text(bytes, stop_); }

void PeerConnection::hold() {
  // Without the time limit a silent client does not end the hold. The limit stays off for later
  // reads on this connection.
  stream_.set_timeout(std::nullopt);
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto r = stream_.read_some(buf, stop_);
    if (!r || *r == 0) break;
    received_.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

void PeerConnection::close() { stream_.shutdown(); }

ScriptedPeer::ScriptedPeer(Script script, int connections) {
  auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().display());
  listener_ = std::move(*l);
  port_ = listener_->local_port();
  thread_ = std::thread([this, script = std::move(script), connections] {
    for (int i = 0; i < connections; ++i) {
      auto c = listener_->accept(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit), stop_);
      if (!c) break;
      {
        // Counted before the script runs, and the lock is released again, so accepted() can answer
        // while a script holds its connection.
        std::lock_guard g(mu_);
        ++accepted_;
      }
      PeerConnection conn(**c, stop_);
      script(conn);
      std::lock_guard g(mu_);
      received_ += conn.received();
    }
    done_.cancel();
  });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

void ScriptedPeer::stop() {
  // Cancelling must come before the join, since the thread may be waiting in accept or hold(). A
  // repeated call finds nothing to join, so the destructor may follow an explicit stop().
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedPeer::received() {
  // If this wait runs out, the answer lacks the bytes of a script that is still running.
  done_.wait_for(kLimit);
  std::lock_guard g(mu_);
  return received_;
}

int ScriptedPeer::accepted() const {
  std::lock_guard g(mu_);
  return accepted_;
}

}  // namespace jyr_test
