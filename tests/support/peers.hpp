#pragma once

// The real servers that tests talk to are started by `scripts/peers start NAME` (through the CTest
// fixtures named in a test folder's PEERS file), which writes NAME.env into the tree's peers folder.
//
//   auto env = jyr_test::peer_env("sshd");
//   if (!env) GTEST_FAIL() << env.error();
//   int port = std::stoi(env->at("SSHD_PORT"));

#include <map>
#include <string>

#include <tl/expected.hpp>

namespace jyr_test {

// The sync passphrase of the tests that sync sites with the keyring peers' Secret Services: the
// keyrings serve every test of a run at once and hold one passphrase ("site-sync") each, so every
// such test stores this same one.
inline constexpr const char* kKeyringSyncPassphrase = "a long sync passphrase";

// The peers folder: $JYR_PEERS_DIR, set by CTest per tree, else build/peers of the repository.
std::string peers_dir();

// The KEY=VALUE lines of an env file (empty when it cannot be read).
std::map<std::string, std::string> read_env_file(const std::string& path);

// The KEY=VALUE lines of NAME.env, or a text saying how to start the peer.
tl::expected<std::map<std::string, std::string>, std::string> peer_env(const std::string& name);

}  // namespace jyr_test
