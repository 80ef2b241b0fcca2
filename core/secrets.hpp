#pragma once

// The secret store: passwords, passphrases, keys and the organisation sign-in never enter the database
// or an export file. They live in a keychain backend (the Secret Service on this platform), one item per
// key text, or, for a site password the user did not ask to remember, in a map held for this run only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"

namespace jyr_core {

// The key texts of the secret store.
namespace secret_keys {
std::string profile(std::string_view profile_id);  // "profile:{}"
std::string jump(std::string_view profile_id);     // "jump:{}"
std::string proxy(std::string_view profile_id);    // "proxy:{}"
std::string ai(std::string_view connection_id);    // "ai:{}"
inline constexpr std::string_view kSiteSync = "site-sync";
inline constexpr std::string_view kOrgSession = "org:session";
// True for a "profile:{}" key, the only kind the session map may hold.
bool is_profile_key(std::string_view key);
}  // namespace secret_keys

// The largest secret that is stored or held: a password, passphrase or key is far smaller, and a
// huge one would make the session bus drop the connection (GLib then ends the process).
inline constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// Nothing, or CoreError Invalid naming the bound when the secret is larger than kMaxSecretBytes.
Result<void> check_secret_size(std::string_view secret);

// A keychain backend. Every failure is CoreError::secret with the backend's own text.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of the key; none when there is no item.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Creates the item or replaces its secret.
  virtual Result<void> set(std::string_view key, std::string_view secret) = 0;
  // Deletes the item; a missing item is success.
  virtual Result<void> remove(std::string_view key) = 0;
  // Which of `keys` have an item (of any length, even empty), for listings. The default asks get()
  // once per key and counts a key whose get() fails as having none; a backend that can find all its
  // items with one search answers with that search, or its failure.
  virtual Result<std::unordered_set<std::string>> keys_with_items(std::span<const std::string> keys);
};

// A backend that keeps its items in memory, for the life of the object.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view secret) override;
  Result<void> remove(std::string_view key) override;

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> items_;
};

// The one secret service of the process: the keychain backend plus the session map of secrets held for
// this run only. Shared (std::shared_ptr) by every user; safe to call from any thread.
class Secrets {
 public:
  explicit Secrets(std::unique_ptr<SecretStore> keychain);
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // The keychain backend itself; calls through it never look at or change the session map.
  SecretStore& keychain() const { return *keychain_; }

  // A copy of the value held for the key this run, or none. Never fails.
  std::optional<std::string> session_get(std::string_view key) const;
  // Holds a copy of the secret for this run, replacing an earlier one. Only "profile:{}" keys may be
  // held; any other key is refused (logged, nothing held), since those secrets go to the keychain or
  // nowhere. Never fails.
  void session_set(std::string_view key, std::string_view secret);
  // Forgets the key's value if one is held. Never fails.
  void session_remove(std::string_view key);

  // The lookup rule of readers that accept a secret held for this run: the session value when there
  // is one (the keychain is not asked), else the keychain's answer with its none and errors unchanged.
  Result<std::optional<std::string>> lookup(std::string_view key) const;

 private:
  std::unique_ptr<SecretStore> keychain_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> session_;
};

}  // namespace jyr_core
