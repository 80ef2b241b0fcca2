#pragma once

// A byte stream over one SSH channel, carried in memory between the connection's I/O thread and
// the code that speaks over it: no descriptor, no thread of its own.
//
//   struct Mine : LinkReceiver { ... };                       // gets the server's bytes
//   auto link = conn->open_subsystem_link("sftp", receiver);  // SshConnection
//   (*link)->write(packet_bytes);                             // queued for the server
//
// The receiver is called on the I/O thread, in order, with every byte the server sends, then once
// with the end. It must return soon and never wait for anything the I/O thread does (writing to
// the link is fine: it only queues).

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace jyr_core::fs::sftp {

class LinkReceiver {
 public:
  virtual ~LinkReceiver() = default;
  // The next bytes from the server.
  virtual void on_bytes(std::span<const std::uint8_t> data) = 0;
  // The stream has ended: the server closed the channel, the session ended, or the link was
  // closed. Nothing comes after it.
  virtual void on_end(const CoreError& why) = 0;
};

class Link {
 public:
  virtual ~Link() = default;
  // Queues the bytes for the server, whole and in order, from any thread. Waits while the queue
  // holds more than a channel window, so a fast writer cannot fill the memory. Fails once the
  // stream has ended.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
  // Closes the channel; the receiver's on_end follows on the I/O thread. Idempotent, never waits
  // for the I/O thread.
  virtual void close() = 0;
};

}  // namespace jyr_core::fs::sftp
