#pragma once

// A TCP server on 127.0.0.1 that plays a script, for byte-exact protocol tests (proxies, FTP
// control replies, banners) and for peers that accept and then never answer.
//
//   jyr_test::ScriptedPeer peer([](jyr_test::PeerConnection& c) {
//     c.read(3);                       // the greeting 05 01 00
//     c.send(std::string("\x05\x00", 2));
//     c.hold();                        // keep the connection open, say nothing more
//   });
//   ... connect to 127.0.0.1:peer.port() ...
//   peer.stop();                       // ends hold(), joins; peer.received() is what the client sent
//
// Each accepted connection runs the script on the peer's thread, one after the other, up to
// `connections` of them. Every wait is bounded (10 s), so a test cannot hang on the peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/net/tcp.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_test {

class PeerConnection {
 public:
  PeerConnection(jyr_core::net::TcpStream& stream, jyr_core::runtime::CancelToken stop);
  // Exactly n bytes, or fewer when the client ended the stream first.
  std::string read(std::size_t n);
  // Bytes up to and including `delimiter`, or what came before the client ended the stream.
  std::string read_until(std::string_view delimiter);
  void send(std::string_view bytes);
  // Waits until the client closes the connection or the peer is stopped; reads are recorded.
  void hold();
  // Ends the connection now.
  void close();
  // Everything read from the client so far.
  const std::string& received() const { return received_; }

 private:
  jyr_core::net::TcpStream& stream_;
  jyr_core::runtime::CancelToken stop_;
  std::string received_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  explicit ScriptedPeer(Script script, int connections = 1);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops holding and accepting, and waits for the script to end.
  void stop();
  // Waits for the scripts to end (at most 10 s) and answers what the clients sent, all
  // connections in order.
  std::string received();
  // Connections accepted so far.
  int accepted() const;

 private:
  std::unique_ptr<jyr_core::net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  jyr_core::runtime::CancelToken stop_;
  jyr_core::runtime::CancelToken done_;
  mutable std::mutex mu_;
  std::string received_;
  int accepted_ = 0;
  std::thread thread_;
};

}  // namespace jyr_test
