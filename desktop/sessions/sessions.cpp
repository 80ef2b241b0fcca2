/*
 * Keeps sessions in a map by id, behind one mutex that every method takes. Lookups hand out copies
 * that share the backend, so a caller can go on using it after the entry is removed or given
 * another backend. The removing methods move entries out to the caller, and nothing here closes a
 * backend.
 */
#include "desktop/sessions/sessions.hpp"

#include <utility>

namespace jyr_transfer_lib {

void SessionRegistry::insert(std::string id, Session session) {
  std::lock_guard g(mu_);
  sessions_.insert_or_assign(std::move(id), std::move(session));
}

std::optional<Session> SessionRegistry::get(std::string_view id) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<Session> SessionRegistry::find_live(std::string_view profile_id) const {
  std::lock_guard g(mu_);
  // A session without a profile id never matches, as an empty optional equals no string. The map
  // is unordered, so which of several live sessions comes back is unspecified.
  for (const auto& [id, session] : sessions_)
    if (session.profile_id == profile_id && session.fs && session.fs->is_alive()) return session;
  return std::nullopt;
}

std::optional<Session> SessionRegistry::remove(std::string_view id) {
  std::optional<Session> out;
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return std::nullopt;
    out = std::move(it->second);
    sessions_.erase(it);
  }
  return out;
}

bool SessionRegistry::replace_fs(std::string_view id, std::shared_ptr<jyr_core::fs::FileSystem> fs) {
  std::shared_ptr<jyr_core::fs::FileSystem> dead;  // released after the lock
  std::lock_guard g(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return false;
  // `dead` is declared before the guard and so destroyed after it: if it holds the last reference,
  // the backend's destructor runs with the lock free.
  dead = std::exchange(it->second.fs, std::move(fs));
  return true;
}

std::vector<Session> SessionRegistry::take_all() {
  std::vector<Session> out;
  std::lock_guard g(mu_);
  for (auto& [id, s] : sessions_) out.push_back(std::move(s));
  sessions_.clear();
  return out;
}

std::vector<Session> SessionRegistry::take_profile_prefix(std::string_view prefix) {
  std::vector<Session> out;
  std::lock_guard g(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Sessions without a profile id stay, whatever the prefix.
    if (it->second.profile_id && it->second.profile_id->starts_with(prefix)) {
      out.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

}  // namespace jyr_transfer_lib
