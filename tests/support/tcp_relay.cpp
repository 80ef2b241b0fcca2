/*
 * Accepts clients on a loopback port the system picks and joins each one to a new connection to
 * the target. The acceptor thread makes a Link per client and starts a thread that runs pump(),
 * which copies bytes both ways until one end closes, a call fails or a token is cancelled. links_
 * and threads_ are shared between threads and guarded by mu_.
 */
#include "tests/support/tcp_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>

namespace jyr_test {

using namespace std::chrono_literals;

struct TcpRelay::Link {
  std::unique_ptr<jyr_core::net::TcpStream> a, b;
  jyr_core::runtime::CancelToken cut;
};

TcpRelay::TcpRelay(std::string target_host, std::uint16_t target_port)
    : host_(std::move(target_host)), target_port_(target_port) {
  auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().display());
  listener_ = std::move(*l);
  port_ = listener_->local_port();
  acceptor_ = std::thread([this] {
    while (!stop_.is_cancelled()) {
      auto c = listener_->accept(std::chrono::hours(1), stop_);
      if (!c) break;
      auto up = jyr_core::net::tcp_connect(host_, target_port_, 10s, stop_);
      if (!up) continue;  // the client's connection ends with its stream
      // Counts only clients whose connection to the target also succeeded.
      ++accepted_;
      auto link = std::make_shared<Link>();
      link->a = std::move(*c);
      link->b = std::move(*up);
      std::lock_guard g(mu_);
      links_.push_back(link);
      threads_.emplace_back([this, link] { pump(link); });
    }
  });
}

void TcpRelay::pump(std::shared_ptr<Link> link) {
  std::array<std::uint8_t, 65536> buf{};
  int fa = link->a->native_handle(), fb = link->b->native_handle();
  while (!link->cut.is_cancelled() && !stop_.is_cancelled()) {
    pollfd fds[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
    // The 50 ms timeout bounds how long an idle link takes to notice a cancelled token, which poll
    // itself does not watch.
    if (::poll(fds, 2, 50) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!fds[i].revents) continue;
      auto& from = i == 0 ? link->a : link->b;
      auto& to = i == 0 ? link->b : link->a;
      auto n = from->read_some(buf, link->cut);
      if (!n || *n == 0 || !to->write_all(std::span(buf.data(), *n), link->cut)) done = true;
    }
    if (done) break;
  }
  link->a->shutdown();
  link->b->shutdown();
}

void TcpRelay::cut() {
  std::lock_guard g(mu_);
  // Clearing the list frees no link still in use, because each pump thread holds its own
  // shared_ptr.
  for (auto& l : links_) l->cut.cancel();
  links_.clear();
}

TcpRelay::~TcpRelay() {
  stop_.cancel();
  cut();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    // The acceptor has been joined, so no thread can be added after this swap.
    std::lock_guard g(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace jyr_test
