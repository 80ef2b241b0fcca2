#pragma once

// The scripted servers of jyr-hostile-peer: each instance is one server of a kind ("s3",
// "webdav", "sftp", "ftp") on a port of its own, changed and read through JSON calls
// {"op": NAME, ...} (see hostile_peer.cpp for the calls of each kind). Byte strings (paths,
// names, contents, bodies) travel in the text form of fs::text_from_bytes.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace jyr_hostile {

using Json = nlohmann::json;

// A call the instance cannot carry out (unknown op, missing field): answered 400 with its text.
struct BadCall : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes one line to the peer's log.
using Log = std::function<void(const std::string&)>;

class Instance {
 public:
  virtual ~Instance() = default;
  virtual int port() const = 0;
  // Carries out one call; its answer (an object, empty when there is nothing to say).
  virtual Json call(const std::string& op, const Json& args) = 0;
};

// None for an unknown kind. `log` gets every request the instance receives.
std::unique_ptr<Instance> make_s3(Log log);
std::unique_ptr<Instance> make_webdav(Log log);
std::unique_ptr<Instance> make_sftp(Log log);
std::unique_ptr<Instance> make_ftp(Log log);

// The bytes of a byte-string field (text form), and the text form of bytes.
std::string bytes_of(const Json& args, const char* key);
std::string text_of(std::string_view bytes);

}  // namespace jyr_hostile
