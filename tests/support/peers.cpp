/*
 * Finds a running peer's env file by the peer's name and turns its lines into a map of settings.
 */
#include "tests/support/peers.hpp"

#include <cstdlib>
#include <fstream>

namespace jyr_test {

std::string peers_dir() {
  // A variable set to nothing counts as unset.
  if (const char* d = std::getenv("JYR_PEERS_DIR"); d && *d) return d;
  return std::string(JYR_SOURCE_DIR) + "/build/peers";
}

std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first "=", so "A=b=c" gives "b=c" for A; a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

tl::expected<std::map<std::string, std::string>, std::string> peer_env(const std::string& name) {
  const std::string path = peers_dir() + "/" + name + ".env";
  // read_env_file gives an empty map for a missing file, so absence has to be noticed here.
  if (!std::ifstream(path)) {
    return tl::unexpected("no " + path + ": start the peer first with `scripts/peers start " + name +
                          "` (CTest does it through the fixture peer:" + name + ":start)");
  }
  return read_env_file(path);
}

}  // namespace jyr_test
