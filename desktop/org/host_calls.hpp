#pragma once

// The calls that the user's other computers send to this one through the organisation server,
// carried out strictly inside the shared folders. Paths are those of the shared tree ("/" lists
// the shared folders, "/{name}/..." lies in one); every change passes share::check_writable, and
// reads and writes open the file beneath its shared folder at the moment of use, so a link
// swapped in after the check still cannot lead out.
//
// Protections beyond the paths: one write carries at most kMaxWriteBytes, a write that would
// leave less than kDiskReserve free on the folder's disk is refused, and a session runs at most
// kCallsPerSecond calls per second: the calls beyond wait for the next second, and those beyond
// another second's worth are refused at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"
#include "core/fs/fs.hpp"
#include "core/share.hpp"

namespace jyr_transfer_lib::remote_host {

using jyr_core::Json;

inline constexpr std::uint64_t kMaxReadBytes = 4u << 20;
inline constexpr std::uint64_t kMaxWriteBytes = 4u << 20;
inline constexpr std::uint64_t kDiskReserve = 256u << 20;
inline constexpr unsigned kCallsPerSecond = 2000;

// What every call of one session shares.
struct CallContext {
  std::vector<jyr_core::share::SharedFolder> folders;
  // Cancelled when the session that received the calls ended (its folders may have changed).
  jyr_core::runtime::CancelToken session;

  // The calls booked for the second that began at `second`, and for the one after it.
  std::mutex rate_mu;
  std::chrono::steady_clock::time_point second{};
  unsigned calls = 0;
  unsigned next_calls = 0;
  // When a call that arrives at `now` may run: `now`, or the start of the next second when this
  // one is full; none when the next is full too.
  std::optional<std::chrono::steady_clock::time_point> admit(std::chrono::steady_clock::time_point now);
};

// The reply of one call: a text frame (JSON) or a binary one (the 8-byte id, then the bytes).
struct Reply {
  bool binary = false;
  std::string data;
};

// Carries out `call` (the whole call object) and builds its reply for `id`.
Reply handle_call(CallContext& ctx, const Json& call, std::uint64_t id);
// handle_call at the pace ctx.admit gives: waits for its turn (while the session lasts) or is
// refused.
Reply handle_paced_call(CallContext& ctx, const Json& call, std::uint64_t id);

// The JSON of an entry as the other computer reads it.
Json entry_json(const jyr_core::fs::Entry& entry);

}  // namespace jyr_transfer_lib::remote_host
