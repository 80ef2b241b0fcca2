#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jyr_transfer_lib::org {

// The member's access to an organisation site.
enum class AccessLevel { Read = 0, Upload = 1, Full = 2 };

// The organisation state that the access hooks read. The organisation service replaces the
// level map when it refreshes the sites; until it is built the map stays empty and nobody is signed in.
struct OrgState {
  std::mutex mu;
  std::map<std::string, AccessLevel, std::less<>> levels;
  std::optional<std::string> session_token;
  // Starts the activity uploader; empty until the organisation service provides one.
  std::function<void()> start_uploader;

  std::mutex activity_mu;
  std::vector<nlohmann::ordered_json> activity;
};

}  // namespace jyr_transfer_lib::org
