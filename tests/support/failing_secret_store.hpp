#pragma once

#include <atomic>
#include <string>

#include "core/secrets.hpp"

namespace jyr_test {

// A keychain backend for tests: keeps items in memory like MemorySecretStore, and fails the operations
// whose flag is set with CoreError::secret(failure_text). Counts the calls of each operation.
class FailingSecretStore final : public jyr_core::SecretStore {
 public:
  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_set{false};
  std::atomic<bool> fail_remove{false};
  std::string failure_text = "keychain unavailable";

  std::atomic<int> get_calls{0};
  std::atomic<int> set_calls{0};
  std::atomic<int> remove_calls{0};

  // Fails every operation from now on (or none).
  void fail_all(bool on = true) {
    fail_get = on;
    fail_set = on;
    fail_remove = on;
  }

  jyr_core::Result<std::optional<std::string>> get(std::string_view key) override;
  jyr_core::Result<void> set(std::string_view key, std::string_view secret) override;
  jyr_core::Result<void> remove(std::string_view key) override;

 private:
  jyr_core::MemorySecretStore items_;
};

}  // namespace jyr_test
