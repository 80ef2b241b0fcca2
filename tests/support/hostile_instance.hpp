#pragma once

// One scripted server of the hostile peer (scripts/peers start hostile, jyr-hostile-peer) as a
// test sees it: made on a port of its own when constructed, changed and read through calls, and
// ended when destroyed. Byte strings (paths, names, contents) go in the text form of
// fs::text_from_bytes (`wire`) and come back through `unwire`.
//
//   jyr_test::HostileInstance s3("s3");
//   s3.call("file", {{"path", jyr_test::wire("data/ok.txt")}, {"content", jyr_test::wire("fine")}});
//   ... connect a client to 127.0.0.1:s3.port() ...
//   auto requests = s3.call("requests")["requests"];

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fs/http/client.hpp"

namespace jyr_test {

class HostileInstance {
 public:
  // Throws when the peer is not running or refuses (the test then fails with the reason).
  explicit HostileInstance(const std::string& kind);
  ~HostileInstance();
  HostileInstance(const HostileInstance&) = delete;
  HostileInstance& operator=(const HostileInstance&) = delete;

  std::uint16_t port() const { return port_; }
  // One call {"op": op, ...args}; its answer. Throws when the peer refuses it.
  jyr_core::Json call(const std::string& op, jyr_core::Json args = jyr_core::Json::object()) const;
  // The "line" of every request the server received, as bytes.
  std::vector<std::string> request_lines() const;
  // The content of a file the server holds (none when it holds none there).
  std::optional<std::string> read(const std::string& path) const;

 private:
  jyr_core::http::Client client_;
  std::string url_;  // the instance's control address
  std::uint16_t port_ = 0;
};

std::string wire(std::string_view bytes);
std::string unwire(const jyr_core::Json& text);

}  // namespace jyr_test
