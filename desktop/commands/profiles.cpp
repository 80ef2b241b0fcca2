/*
 * Keeps site profiles as rows in the store and their secrets in the keychain, or in a session map
 * when a secret is not to be remembered. The two are tied together only by keys built from the
 * profile id, so the id must be settled before a secret is written, and a duplicated or imported
 * profile starts without secrets under its new id. No transaction spans store and keychain: saving
 * and deleting stop at the first failed step and leave the earlier ones done, which is why the
 * order of steps matters.
 */
#include "desktop/commands/profiles.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/records/profile_json.hpp"
#include "core/store/profiles.hpp"
#include "core/text.hpp"
#include "core/white_space.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/sites/import.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::AuthMode;
namespace auth_mode = jyr_core::auth_mode;
using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Profile;
using jyr_core::Protocol;
namespace store = jyr_core::store;
namespace keys = jyr_core::secret_keys;
namespace text = jyr_core::text;

namespace {

// Both an absent and an empty text count as none, so a save with an empty secret field does not
// overwrite a stored secret with "".
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

Result<Json> save_profile(AppState& state, SaveProfile req) {
  // Every secret is checked before the row or any keychain item is touched.
  for (const auto* secret : {&req.secret, &req.proxy_secret, &req.jump_secret})
    if (*secret)
      if (auto ok = jyr_core::check_secret_size(**secret); !ok) return fail(ok.error());
  Profile p = std::move(req.profile);

  // A blank id marks a new profile. It is filled in before the save and before the keychain keys
  // below, which are all built from it.
  if (text::is_blank(p.id)) p.id = jyr_core::ids::new_uuid_v4();
  p.host = std::string(text::trim_unicode(p.host));
  p.username = std::string(text::trim_unicode(p.username));

  // The row goes first: if the store refuses the profile, the keychain has not been changed.
  if (auto saved = store::save_profile(*state.store, p, store::unix_now()); !saved) return fail(saved.error());

  jyr_core::SecretStore& keychain = state.secrets->keychain();
  const std::string site_key = keys::profile(p.id);
  // These two modes use a secret of their own. When none was given, the stored one stays, so that
  // changing only the port does not lose the password. A switch to another mode removes the item.
  if (std::holds_alternative<auth_mode::Password>(p.auth) || std::holds_alternative<auth_mode::KeyFile>(p.auth)) {
    if (has_text(req.secret)) {
      if (req.remember) {
        if (auto r = keychain.set(site_key, *req.secret); !r) return fail(r.error());
      } else {
        // The old keychain item goes before the new secret enters the session map, so a secret
        // remembered earlier does not outlive the choice not to keep it.
        if (auto r = keychain.remove(site_key); !r) return fail(r.error());
        state.secrets->session_set(site_key, *req.secret);
      }
    }
  } else if (auto r = keychain.remove(site_key); !r) {
    return fail(r.error());
  }

  const std::string proxy_key = keys::proxy(p.id);
  // A proxy secret is only kept beside a proxy user name. Removing the proxy or clearing that name
  // removes the item too.
  if (p.proxy && has_text(p.proxy->username)) {
    if (has_text(req.proxy_secret))
      if (auto r = keychain.set(proxy_key, *req.proxy_secret); !r) return fail(r.error());
  } else if (auto r = keychain.remove(proxy_key); !r) {
    return fail(r.error());
  }

  const std::string jump_key = keys::jump(p.id);
  // A jump host that signs in through the agent needs no stored secret, so it is treated like no
  // jump host at all and the item goes.
  if (p.jump && !std::holds_alternative<auth_mode::Agent>(p.jump->auth)) {
    if (has_text(req.jump_secret))
      if (auto r = keychain.set(jump_key, *req.jump_secret); !r) return fail(r.error());
  } else if (auto r = keychain.remove(jump_key); !r) {
    return fail(r.error());
  }

  JYR_INFO("jyr_transfer_lib::commands", "site manager: saved profile {:?} ({}://{}@{}:{})", p.name,
           jyr_core::protocol_text(p.protocol), p.username, p.host, p.port);
  // Answers the record as stored, from which the caller learns a newly made id and the trimmed
  // host and user name.
  return p.to_json();
}

Result<Json> list_profiles(AppState& state) {
  auto profiles = store::list_profiles(*state.store);
  if (!profiles) return fail(profiles.error());
  // One search of the keychain for the whole list, not one lookup per profile.
  std::vector<std::string> site_keys;
  site_keys.reserve(profiles->size());
  for (const auto& p : *profiles) site_keys.push_back(keys::profile(p.id));
  // Only the keychain is searched, so a password held just for the session shows as has_secret
  // false.
  auto with_secret = state.secrets->keychain().keys_with_items(site_keys);
  Json out = Json::array();
  // Runs by index because site_keys[i] belongs to the profile at the same place in the list.
  for (std::size_t i = 0; i < profiles->size(); ++i) {
    const Profile& p = (*profiles)[i];
    Json j = p.to_json();
    j["has_secret"] = with_secret && with_secret->count(site_keys[i]) > 0;  // a keychain failure reads as none
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> delete_profile(AppState& state, std::string id) {
  // The stored text, not the parsed record: a profile whose stored JSON no longer reads can still go.
  auto data = store::get_profile_data(*state.store, id);
  if (!data) return fail(data.error());
  auto stored = Profile::parse_json(*data);
  // The name serves only the log line; when the stored text does not parse, the id stands in for
  // it.
  const std::string name = stored ? stored->name : id;

  jyr_core::SecretStore& keychain = state.secrets->keychain();
  const std::string site_key = keys::profile(id);
  // Secrets go before the row. If the keychain fails, the profile is still listed and the delete
  // can be asked for again, whereas the other order could leave items that no profile points to.
  if (auto r = keychain.remove(site_key); !r) return fail(r.error());
  state.secrets->session_remove(site_key);
  if (auto r = keychain.remove(keys::proxy(id)); !r) return fail(r.error());
  if (auto r = keychain.remove(keys::jump(id)); !r) return fail(r.error());
  if (auto r = store::delete_profile_at(*state.store, id, store::unix_now()); !r) return fail(r.error());

  JYR_INFO("jyr_transfer_lib::commands", "site manager: deleted profile {:?}", name);
  return Json(nullptr);
}

Result<Json> duplicate_profile(AppState& state, std::string id) {
  auto original = store::get_profile(*state.store, id);
  if (!original) return fail(original.error());
  Profile copy = std::move(*original);
  // The new id makes the save add a second row instead of replacing the original.
  copy.id = jyr_core::ids::new_uuid_v4();
  copy.name = fmt::format("{} (copy)", copy.name);
  if (auto r = store::save_profile(*state.store, copy, store::unix_now()); !r) return fail(r.error());
  return copy.to_json();
}

Result<Json> export_profiles(AppState& state, std::string path) {
  if (auto ok = import::check_absolute(path); !ok) return fail(ok.error());
  auto profiles = store::list_profiles(*state.store);
  if (!profiles) return fail(profiles.error());
  // The document is complete before the file is touched, so a failure up to here leaves an
  // existing export as it was.
  auto doc = import::export_document(*profiles);
  if (!doc) return fail(doc.error());
  if (auto w = import::write_file_replacing(path, *doc); !w) return fail(w.error());
  JYR_INFO("jyr_transfer_lib::commands", "site manager: exported {} profile(s)", profiles->size());
  return Json(profiles->size());
}

Result<Json> import_profiles(AppState& state, std::string path) {
  if (auto ok = import::check_absolute(path); !ok) return fail(ok.error());
  auto profiles = import::read_profiles_file(path);
  if (!profiles) return fail(profiles.error());

  std::size_t saved = 0;
  std::size_t skipped_devices = 0;
  for (Profile& p : *profiles) {
    // Organisation sites and the user's computers come from the organisation sign-in only: an
    // imported file may neither plant managed profiles nor computers.
    if (p.protocol == Protocol::Device) {
      ++skipped_devices;
      continue;
    }
    p.managed = false;
    // A fresh id keeps an import from replacing an existing row; importing the same file twice
    // gives each site twice.
    p.id = jyr_core::ids::new_uuid_v4();
    // A row that cannot be saved is left out of the count and the loop goes on. Of five sites with
    // one Device and one refused by the store, the answer is 3.
    if (store::save_profile(*state.store, p, store::unix_now())) ++saved;
  }
  if (skipped_devices > 0)
    JYR_INFO("jyr_transfer_lib::commands", "site manager: import skipped {} computer profile(s)", skipped_devices);
  JYR_INFO("jyr_transfer_lib::commands", "site manager: imported {} profile(s)", saved);
  return Json(saved);
}

void register_profile_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("list_profiles", &list_profiles);
  r.add("save_profile", &save_profile);
  r.add("delete_profile", &delete_profile);
  r.add("duplicate_profile", &duplicate_profile);
  r.add("export_profiles", &export_profiles);
  r.add("import_profiles", &import_profiles);
}

}  // namespace jyr_transfer_lib::commands
