#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/runtime/channel.hpp"

namespace jyr_core::fs {

// Bytes to or from a remote shell.
struct TerminalBytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const TerminalBytes&, const TerminalBytes&) = default;
};

// A new terminal size, in character cells.
struct TerminalResize {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const TerminalResize&, const TerminalResize&) = default;
};

// The end of a terminal, with the shell's exit status when the server reported one; the last
// message of a terminal's output.
struct TerminalExit {
  std::optional<std::uint32_t> status;
  friend bool operator==(const TerminalExit&, const TerminalExit&) = default;
};

// A message to a remote shell: bytes typed by the user, or a new size.
using TerminalInput = std::variant<TerminalBytes, TerminalResize>;
// A message from a remote shell: bytes of its output, or its exit status.
using TerminalOutput = std::variant<TerminalBytes, TerminalExit>;

// The output bytes of one terminal that have left the shell but not yet reached whoever shows
// them. The shell's pump counts each chunk it queues (`add`); the reader gives the bytes back once
// they are through (`release`), which may be long after it took them from the output queue (a
// page that draws them later). While `limit` bytes or more wait, the pump stops reading the SSH
// channel: the server then waits for the channel's window, so a terminal that nobody reads holds
// the shell, not the program's memory, and nothing is dropped. At most one chunk more than
// `limit` is ever waiting.
//
// A reader that never releases what it took stops the shell's output after `limit` bytes.
class TerminalBacklog {
 public:
  static constexpr std::size_t kDefaultLimit = 4 * 1024 * 1024;

  explicit TerminalBacklog(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  TerminalBacklog(const TerminalBacklog&) = delete;
  TerminalBacklog& operator=(const TerminalBacklog&) = delete;

  // The pump: `bytes` more wait.
  void add(std::size_t bytes);
  // The reader: `bytes` are through. Wakes the pump when the backlog falls below the limit.
  void release(std::size_t bytes);
  // True while the pump must not read.
  bool full() const;
  std::size_t waiting() const;
  // The most that ever waited at once.
  std::size_t peak() const;
  std::size_t limit() const { return limit_; }
  // Called (outside the lock) whenever a release makes room; the pump sets it once at start.
  void on_room(std::function<void()> wake);

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t waiting_ = 0;
  std::size_t peak_ = 0;
  std::function<void()> wake_;
};

// The two ends of an interactive shell. Dropping (or closing) `input` ends the shell. The reader
// of `output` releases each chunk's size to `backlog` once the chunk is through (see above).
struct TerminalHandle {
  runtime::Sender<TerminalInput> input;
  runtime::Receiver<TerminalOutput> output;
  std::shared_ptr<TerminalBacklog> backlog = std::make_shared<TerminalBacklog>();
};

}  // namespace jyr_core::fs
