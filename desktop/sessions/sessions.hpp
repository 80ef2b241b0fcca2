#pragma once

// The open remote sessions of the file panes: connected backends kept in memory under random
// UUID ids, with the folder each pane starts in and the profile it came from.
//
// The registry's lock is held only to copy, insert, replace or remove an entry, never across a
// connection attempt, a liveness test or a close, so a slow server never holds up the commands
// of other sessions.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fs/fs.hpp"

namespace jyr_transfer_lib {

struct Session {
  std::string home;                         // the pane's start folder
  std::optional<std::string> profile_id;    // to reconnect and to check organisation access
  std::shared_ptr<jyr_core::fs::FileSystem> fs;
};

class SessionRegistry {
 public:
  void insert(std::string id, Session session);
  // A copy of the entry (the backend shared), or none.
  std::optional<Session> get(std::string_view id) const;
  // A copy of the first entry of the profile whose backend says it is alive (an answer that
  // needs no network), or none.
  std::optional<Session> find_live(std::string_view profile_id) const;
  // Takes the entry out, or none.
  std::optional<Session> remove(std::string_view id);
  // Puts a new backend into the entry when it is still there; false when it is gone.
  bool replace_fs(std::string_view id, std::shared_ptr<jyr_core::fs::FileSystem> fs);
  std::size_t size() const;
  // Takes every entry out (shutdown, and tests that must not leave connections running).
  std::vector<Session> take_all();
  // Takes out every entry whose profile id begins with the prefix (a lock-out closes them).
  std::vector<Session> take_profile_prefix(std::string_view prefix);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace jyr_transfer_lib
