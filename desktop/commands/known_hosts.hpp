#pragma once

// The known-host commands: trust an SSH host key, forget a host, list the accepted keys.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// `trust_host_key`: stores (or replaces) the key of the host, port and algorithm; with "replace"
// true, the keys of the other algorithms of the host and port go (the person chose to replace a
// key of another type); null.
Result<Json> trust_host_key(AppState& state, std::string host, std::uint16_t port, std::string algorithm,
                            std::string fingerprint, std::optional<bool> replace = std::nullopt);
// `forget_host`: removes the keys of every algorithm of the host and port; null.
Result<Json> forget_host(AppState& state, std::string host, std::uint16_t port);
// `list_known_hosts`: [{host, port, algorithm, fingerprint, added_at}] ordered by host and port.
Result<Json> list_known_hosts(AppState& state);

void register_known_host_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
