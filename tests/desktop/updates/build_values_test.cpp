// The build's own update address and public key, and the only way around them: a test build and
// its two environment variables.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <optional>

#include "desktop/updates/minisign.hpp"
#include "desktop/updates/updates.hpp"
#include "tests/support/env_var.hpp"

namespace {

using namespace jyr_transfer_lib::updates;

TEST(UpdateBuildValues, TheBuildCarriesAnHttpsManifestAddressAndAOneLineMinisignKey) {
  BuildValues v = built_in_values();
  ASSERT_EQ(v.endpoint.rfind("https://", 0), 0u) << v.endpoint;
  std::string rest = v.endpoint.substr(8);
  std::size_t slash = rest.find('/');
  ASSERT_NE(slash, std::string::npos) << v.endpoint;
  EXPECT_GT(slash, 0u) << "no host in " << v.endpoint;
  EXPECT_EQ(rest.substr(slash), "/updates/latest.json");

  // One line of 152 base64 characters: the comment line with the key id, then the key line.
  EXPECT_EQ(v.public_key.size(), 152u);
  EXPECT_EQ(v.public_key.find_first_of("\r\n "), std::string::npos);
  // Base64 turns four characters into three bytes, so 152 characters give at most 114 and a buffer
  // of the encoded size is large enough. It is cut to the decoded length afterwards.
  std::string text(v.public_key.size(), '\0');
  std::size_t len = 0;
  // With no ignore set and no end pointer, libsodium returns an error unless the whole input is
  // valid base64, so trailing rubbish fails here too.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), v.public_key.data(),
                              v.public_key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  text.resize(len);
  auto key = minisign::parse_embedded_public_key(v.public_key);
  ASSERT_TRUE(key) << key.error().display();
  // The id named in the comment line has to be the one inside the key line; a key pasted under the
  // comment of another key is caught here.
  EXPECT_EQ(text.rfind("untrusted comment: minisign public key " + minisign::key_id_text(key->key_id) + "\n", 0), 0u)
      << text;
}


TEST(UpdateBuildValues, OnlyATestBuildTakesTheAddressAndKeyFromTheEnvironment) {
  // Expected values are taken from the build itself, so the table holds for whatever address and
  // key are compiled in.
  const BuildValues built = built_in_values();
  const std::string address = "https://localhost:8443/updates/latest.json";
  const std::string key = "a-key-of-the-test";
  struct Case {
    const char* what;
    bool test_build;
    std::optional<std::string> endpoint_variable, key_variable;
    std::string endpoint, public_key;
  };
  // nullopt leaves a variable unset, while "" sets it to nothing; both must fall back to the
  // built-in value. The last row sets only the address and still expects the built-in key, which
  // shows that each variable is judged on its own.
  const Case cases[] = {
      {"shipped build, variables set", false, address, key, built.endpoint, built.public_key},
      {"shipped build, no variables", false, std::nullopt, std::nullopt, built.endpoint, built.public_key},
      {"test build, no variables", true, std::nullopt, std::nullopt, built.endpoint, built.public_key},
      {"test build, both set", true, address, key, address, key},
      {"test build, both empty", true, "", "", built.endpoint, built.public_key},
      {"test build, address only", true, address, std::nullopt, address, built.public_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are named locals, so they last to the end of the round and cover the
    // build_config call.
    jyr_test::EnvVar endpoint(kTestEndpointVariable, c.endpoint_variable);
    jyr_test::EnvVar public_key(kTestPublicKeyVariable, c.key_variable);
    UpdateConfig config = build_config("/data/app.jyr.transfer", c.test_build);
    EXPECT_EQ(config.endpoint, c.endpoint);
    EXPECT_EQ(config.public_key, c.public_key);
    EXPECT_EQ(config.work_dir, "/data/app.jyr.transfer/updates");
    EXPECT_EQ(config.install_dir, running_install_dir());
  }
}

}  // namespace
