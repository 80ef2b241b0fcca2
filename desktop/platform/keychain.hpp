#pragma once

// The keychain backend of the secret store on Linux: the Secret Service (freedesktop), through libsecret.
// Each secret is one item with the attributes service = the service name (the bundle identifier) and
// account = the key text, in the default collection. There is no plain-file fallback: without a
// Secret Service every call fails with CoreError::secret.
//
// Calls never hang: each one runs asynchronously on the store's own GLib thread under a GCancellable,
// and the caller waits at most the deadline; a keyring that is locked, missing or silent answers
// CoreError::secret. Once a call has gone unanswered, further calls wait only a short probe time
// until the Secret Service answers again, so a listing over many keys is not stalled once per key.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "core/secrets.hpp"
#include "core/version.hpp"

namespace jyr_transfer_lib::platform {

class KeychainStore final : public jyr_core::SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{10000};

  explicit KeychainStore(std::string service = jyr_core::kBundleId,
                         std::chrono::milliseconds deadline = kDefaultDeadline);
  ~KeychainStore() override;
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  jyr_core::Result<std::optional<std::string>> get(std::string_view key) override;
  jyr_core::Result<void> set(std::string_view key, std::string_view secret) override;
  jyr_core::Result<void> remove(std::string_view key) override;
  // One search of the service's items, then the attributes of the items it has not seen before,
  // requested at once on the one connection (no secret is read). The store remembers each item
  // path's account until the Secret Service signals a change to that item or its collections, so
  // a listing after the first costs the search and the reads of new or changed items. An item in a
  // locked collection counts as none, as its get() would fail.
  jyr_core::Result<std::unordered_set<std::string>> keys_with_items(std::span<const std::string> keys) override;
  // Starts that search in the background and returns at once: a keys_with_items() that follows
  // finds the accounts known, or waits for the reads already out. Nothing waits for it, and its
  // failure is dropped. The program calls it at start, before the site list is first asked for.
  void warm_up();

  const std::string& service() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jyr_transfer_lib::platform
