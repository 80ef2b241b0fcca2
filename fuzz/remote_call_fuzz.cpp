// What the user's other computers and the organisation server send to this one: a notice of the
// live link, and a call for the remote-access host, run against a read-only shared folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "desktop/org/host_calls.hpp"
#include "desktop/org/live.hpp"

namespace {

jyr_transfer_lib::remote_host::CallContext& context() {
  static jyr_transfer_lib::remote_host::CallContext* ctx = [] {
    auto dir = std::filesystem::temp_directory_path() / ("jyr-remote-call-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "a.txt") << "hello";
    std::ofstream(dir / "sub" / "b.bin") << std::string(100, 'b');
    auto* c = new jyr_transfer_lib::remote_host::CallContext;
    c->folders = {{"Docs", dir.string(), true}};
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)jyr_transfer_lib::org::read_notice(text);
  auto call = jyr_core::json::decode_document(text);
  if (!call || !call->is_object()) return 0;
  auto& ctx = context();
  ctx.calls = 0;  // no rate limit while fuzzing
  (void)jyr_transfer_lib::remote_host::handle_call(ctx, *call, 1);
  return 0;
}
