#pragma once

// A TCP relay on 127.0.0.1 that forwards every connection it accepts to a target, and can cut
// them all at once, as a server or a network that drops its connections would:
//
//   jyr_test::TcpRelay relay("127.0.0.1", sshd_port);
//   ... connect to 127.0.0.1:relay.port() ...
//   relay.cut();        // every open connection ends; new ones are relayed again

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/tcp.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_test {

class TcpRelay {
 public:
  TcpRelay(std::string target_host, std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Ends every relayed connection now.
  void cut();
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  struct Link;
  void pump(std::shared_ptr<Link> link);

  std::string host_;
  std::uint16_t target_port_;
  std::unique_ptr<jyr_core::net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  jyr_core::runtime::CancelToken stop_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace jyr_test
