/*
 * Serves the command table from manifest_table.inc as a span and finds commands in it by linear
 * search.
 */
#include "desktop/commands/manifest.hpp"

namespace jyr_transfer_lib::commands {
namespace {
#include "manifest_table.inc"
}  // namespace

std::span<const CommandSpec> manifest() { return k_commands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : k_commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace jyr_transfer_lib::commands
