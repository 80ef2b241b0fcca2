#pragma once

#include <span>
#include <string_view>

namespace jyr_transfer_lib::commands {

// One command of the command interface: its name, the subsystem that owns it, whether it runs
// inline on the calling thread or as a task of its own, its argument keys in handler order, and
// those of its keys whose values are paths (a text or a list of texts; "pathArgs").
struct CommandSpec {
  std::string_view name;
  int subsystem;
  bool runs_inline;
  std::span<const std::string_view> args;
  std::span<const std::string_view> path_args = {};

  bool is_path_arg(std::string_view key) const {
    for (auto k : path_args)
      if (k == key) return true;
    return false;
  }
};

// Every command, in the order of desktop/commands/manifest.json.
std::span<const CommandSpec> manifest();

// The command of that name (compared byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace jyr_transfer_lib::commands
