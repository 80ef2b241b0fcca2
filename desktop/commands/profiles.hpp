#pragma once

// The site manager's commands: save, list, delete and duplicate profiles, and export and import
// of site lists. Each handler takes the application state and its decoded arguments and answers
// its JSON reply or the CoreError that stopped it.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/records/profile.hpp"
#include "core/records/profile_json.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// The argument record of `save_profile` (snake_case keys; object or array form).
struct SaveProfile {
  jyr_core::Profile profile;
  std::optional<std::string> secret;  // password, or key-file passphrase
  bool remember = false;              // keep the secret in the keychain
  std::optional<std::string> proxy_secret;
  std::optional<std::string> jump_secret;
};

// `save_profile` ("req"): the profile as saved (new id when blank; host and user name trimmed),
// after its secrets went to the keychain or the session map.
Result<Json> save_profile(AppState& state, SaveProfile req);

// `list_profiles`: every profile in name order, each with "has_secret".
Result<Json> list_profiles(AppState& state);

// `delete_profile` ("id"): removes the profile's secrets and row and records its tombstone. Null.
Result<Json> delete_profile(AppState& state, std::string id);

// `duplicate_profile` ("id"): a copy named "{} (copy)" under a new id, without secrets.
Result<Json> duplicate_profile(AppState& state, std::string id);

// `export_profiles` ("path"): writes every profile to the export file; the number written.
Result<Json> export_profiles(AppState& state, std::string path);

// `import_profiles` ("path"): saves every site of an export file or a site-manager XML export as a
// new profile; the number saved.
Result<Json> import_profiles(AppState& state, std::string path);

void register_profile_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands

namespace jyr_core::json {

template <>
struct Describe<jyr_transfer_lib::commands::SaveProfile> {
  using S = jyr_transfer_lib::commands::SaveProfile;
  static constexpr std::string_view name = "SaveProfile";
  static constexpr auto fields = std::tuple{
      field("profile", &S::profile),
      field("secret", &S::secret),  // missing reads as none; given in the array form
      field("remember", &S::remember, defaulted),
      field("proxy_secret", &S::proxy_secret, optional),
      field("jump_secret", &S::jump_secret, optional),
  };
};

}  // namespace jyr_core::json
