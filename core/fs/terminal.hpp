#pragma once

#include <cstdint>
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

// The two ends of an interactive shell. Dropping (or closing) `input` ends the shell.
struct TerminalHandle {
  runtime::Sender<TerminalInput> input;
  runtime::Receiver<TerminalOutput> output;
};

}  // namespace jyr_core::fs
