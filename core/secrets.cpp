/*
 * Keeps secrets by key text in two places: a SecretStore backend and a map for the current run.
 * Secrets::lookup asks the map first and the backend second, while session_set and session_remove
 * touch the map alone. MemorySecretStore and Secrets each guard their own map with their own
 * mutex, and readers get copies made under the lock.
 */
#include "core/secrets.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace jyr_core {

namespace secret_keys {
std::string profile(std::string_view profile_id) { return fmt::format("profile:{}", profile_id); }
std::string jump(std::string_view profile_id) { return fmt::format("jump:{}", profile_id); }
std::string proxy(std::string_view profile_id) { return fmt::format("proxy:{}", profile_id); }
std::string ai(std::string_view connection_id) { return fmt::format("ai:{}", connection_id); }
// substr clamps at the end of the key, so a shorter key such as "ai:7" compares unequal instead of
// throwing.
bool is_profile_key(std::string_view key) { return key.substr(0, 8) == "profile:"; }
}  // namespace secret_keys

Result<void> check_secret_size(std::string_view secret) {
  if (secret.size() <= kMaxSecretBytes) return {};
  return fail(CoreError::invalid(fmt::format("a secret may hold at most {} bytes", kMaxSecretBytes)));
}

Result<std::unordered_set<std::string>> SecretStore::keys_with_items(std::span<const std::string> keys) {
  std::unordered_set<std::string> out;
  for (const auto& key : keys) {
    auto item = get(key);
    // Two layers: the Result must be a success and the optional inside it filled. An empty secret
    // still counts.
    if (item && item->has_value()) out.insert(key);
  }
  return out;
}

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(std::string(key));
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> MemorySecretStore::set(std::string_view key, std::string_view secret) {
  // Checked before the map is touched, so an oversized secret leaves the earlier item in place.
  if (auto ok = check_secret_size(secret); !ok) return ok;
  std::lock_guard lock(mu_);
  items_.insert_or_assign(std::string(key), std::string(secret));
  return {};
}

Result<void> MemorySecretStore::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  items_.erase(std::string(key));
  return {};
}

Secrets::Secrets(std::unique_ptr<SecretStore> keychain) : keychain_(std::move(keychain)) {}

std::optional<std::string> Secrets::session_get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = session_.find(std::string(key));
  if (it == session_.end()) return std::nullopt;
  return it->second;
}

void Secrets::session_set(std::string_view key, std::string_view secret) {
  if (!secret_keys::is_profile_key(key)) {
    JYR_WARN("jyr_core::secrets", "not holding {} for this run: only site passwords are held", key);
    return;
  }
  std::string k(key);
  std::string v(secret);
  std::lock_guard lock(mu_);
  session_.insert_or_assign(std::move(k), std::move(v));
}

void Secrets::session_remove(std::string_view key) {
  std::lock_guard lock(mu_);
  session_.erase(std::string(key));
}

Result<std::optional<std::string>> Secrets::lookup(std::string_view key) const {
  // session_get has released mu_ by the time the backend is asked, so a slow backend does not
  // block session calls.
  if (auto held = session_get(key)) return held;
  return keychain_->get(key);
}

}  // namespace jyr_core
