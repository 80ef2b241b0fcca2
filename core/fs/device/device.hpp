#pragma once

// The device backend: one of the user's other computers, reached through the organisation server.
// Every operation is one or more calls, each a POST of a JSON object to the computer's call address
// on the server, which relays it to that computer's remote-access host and relays the answer back
// (JSON, or the raw bytes of a read).
//
//   auto dev = DeviceFs::connect("https://org.example.org/api/v1/remote/dev-2/call", token, "Ada's laptop", 20s);
//   auto entries = (*dev)->list("/Photos");
//
// Calls of one backend may run side by side. While the server reports the computer offline (503
// {"message":"offline"}), a call is tried again every Timings::device_offline_retry for
// Timings::device_offline_wait. A 401 answer marks the backend not alive, so its session is built
// again with a fresh token. Files move in chunks of 1 MiB, one call each.
//
// The token goes only into the Authorization header, marked sensitive; texts the server sends back
// have it masked before they become an error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fs/fs.hpp"
#include "core/fs/http/client.hpp"

namespace jyr_core::fs::device {

// The log target of this backend.
inline constexpr const char* kLogTarget = "jyr_core::fs::device";
// The size of one read or write call.
inline constexpr std::uint64_t kChunk = 1u << 20;

// One call: "op" and the fields of that operation.
struct Call {
  std::string op;
  std::optional<std::string> path;
  std::optional<std::string> to;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> len;
  std::optional<bool> truncate;
  std::optional<std::string> data;  // Base64

  // The compact JSON text, keys in byte order: data, len, offset, op, path, to, truncate.
  std::string text() const;
};

// Reading the server's answers (outside input; no state, no I/O).

// The error of an answer with a status outside 200..299: the body's "message" when it is a JSON
// object holding that text (else "the request failed"), less a leading "not found: "; 401 Auth,
// 403 Permission, 404 NotFound, 502 to 504 Connection, anything else Protocol. `token` is masked.
CoreError status_error(int status, std::optional<std::string_view> body, std::string_view token);
// The JSON value of a body; Database "{} at line {} column {}" when it is not JSON.
Result<Json> decode_answer(std::string_view body);
// The home folder of a "home" answer: a JSON text, else "/".
std::string home_of(const Json& answer);
// The entries of a "list" answer: a JSON array of entry objects, read strictly.
Result<std::vector<Entry>> list_of(std::string_view body);
// The entry of a "stat" answer, none for null.
Result<std::optional<Entry>> stat_of(std::string_view body);

class DeviceFs final : public FileSystem {
 public:
  struct Fields {
    std::string endpoint;  // "{server}/api/v1/remote/{device id}/call"
    std::string token;
    std::string label;
    http::Client client;
  };

  explicit DeviceFs(Fields f) : f_(std::move(f)) {}

  // Builds the client and proves the way with one "home" call (no offline wait); its failure
  // fails the connect.
  static Result<std::shared_ptr<DeviceFs>> connect(std::string call_url, std::string token, std::string name,
                                                   std::chrono::milliseconds connect_timeout);

  const Fields& fields() const { return f_; }

  // One POST, no retry: the response of a 2xx answer with its body unread, else the status's error
  // (a 401 also clears the online flag). With a token the request ends when it is cancelled.
  Result<http::Response> request(const Call& call, const runtime::CancelToken* cancel = nullptr);
  // request, tried again while the computer is reported offline.
  Result<http::Response> send_with_retry(const Call& call, const runtime::CancelToken* cancel = nullptr);
  // send_with_retry, then the whole body as JSON.
  Result<Json> call(const Call& call, const runtime::CancelToken* cancel = nullptr);

  std::string label() const override { return f_.label; }
  Result<std::string> home() override;
  Result<std::vector<Entry>> list(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<void> mkdir(std::string_view path) override;
  Result<void> remove_file(std::string_view path) override;
  Result<void> remove_dir(std::string_view path) override;
  Result<void> rename(std::string_view from, std::string_view to) override;
  Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                 const runtime::CancelToken& cancel) override;
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                               const runtime::CancelToken& cancel) override;
  bool writes_in_place() const override { return false; }
  bool is_alive() const override { return online_.load(); }
  bool has_shell() const override { return false; }

 private:
  // The body of a JSON answer as text.
  Result<std::string> call_text(const Call& call, const runtime::CancelToken* cancel = nullptr);
  // The bytes of one read call (at most `len`).
  Result<Bytes> read_chunk(std::string_view path, std::uint64_t offset, std::uint64_t len,
                           const runtime::CancelToken* cancel);

  Fields f_;
  std::atomic<bool> online_{true};
};

}  // namespace jyr_core::fs::device
