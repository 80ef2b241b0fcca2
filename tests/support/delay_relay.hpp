#pragma once

// A TCP relay on loopback that delays every byte by a fixed time in each direction, so tests and
// benchmarks can meet a link with a round-trip time (this machine has no netem).
//
//   jyr_test::DelayRelay relay("127.0.0.1", sshd_port, std::chrono::milliseconds(25));
//   connect to 127.0.0.1:relay.port()   // 50 ms round trip

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jyr_test {

class DelayRelay {
 public:
  // Listens on a free loopback port and forwards each connection to host:port, holding the data
  // `one_way` in each direction.
  DelayRelay(std::string host, std::uint16_t port, std::chrono::milliseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // While paused nothing is read from either side: the peers see a link that has gone silent.
  void pause(bool on) { paused_ = on; }

 private:
  void accept_loop();

  std::string host_;
  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

}  // namespace jyr_test
