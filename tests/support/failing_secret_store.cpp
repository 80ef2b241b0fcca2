/*
 * Wraps an in-memory store with switchable failures. Each operation counts the call first and then
 * checks its flag, so refused calls are counted too, and a refused set or remove leaves the kept
 * items as they were.
 */
#include "tests/support/failing_secret_store.hpp"

namespace jyr_test {

using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Result;

Result<std::optional<std::string>> FailingSecretStore::get(std::string_view key) {
  ++get_calls;
  if (fail_get) return fail(CoreError::secret(failure_text));
  return items_.get(key);
}

Result<void> FailingSecretStore::set(std::string_view key, std::string_view secret) {
  ++set_calls;
  if (fail_set) return fail(CoreError::secret(failure_text));
  return items_.set(key, secret);
}

Result<void> FailingSecretStore::remove(std::string_view key) {
  ++remove_calls;
  if (fail_remove) return fail(CoreError::secret(failure_text));
  return items_.remove(key);
}

}  // namespace jyr_test
