#include "desktop/sitesync/sitesync.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/byte_io.hpp"
#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/secrets.hpp"
#include "core/sitesync/bundle.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "core/store/settings.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib::sitesync {

using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Result;
using jyr_core::fs::FileSystem;
using jyr_core::sitesync::Bundle;
using jyr_core::sitesync::SyncedProfile;
namespace store = jyr_core::store;

namespace {

// Passes of the whole process, one at a time.
std::mutex& pass_mutex() {
  static std::mutex mu;
  return mu;
}

// The secret-store keys a profile's secrets live under, in this order.
std::array<std::string, 3> secret_keys_of(std::string_view id) {
  namespace keys = jyr_core::secret_keys;
  return {keys::profile(id), keys::proxy(id), keys::jump(id)};
}

// Closes the site's backend however the pass ends; a failing close is of no interest then.
struct Closing {
  std::shared_ptr<FileSystem> fs;
  void now() {
    if (fs) (void)fs->close();
    fs.reset();
  }
  ~Closing() { now(); }
};

// Every stored profile with the time of its last save, read under the store's lock in one go.
Result<std::vector<SyncedProfile>> local_profiles(const store::Store& db) {
  return db.with_conn([](store::Connection& c) -> Result<std::vector<SyncedProfile>> {
    auto st = c.prepare("SELECT data, updated_at FROM profiles");
    if (!st) return fail(st.error());
    return st->query_map([](store::Row& r) -> Result<SyncedProfile> {
      auto data = r.get<std::string>(0);
      if (!data) return fail(data.error());
      auto at = r.get<std::int64_t>(1);
      if (!at) return fail(at.error());
      auto profile = jyr_core::Profile::parse_json(*data);
      if (!profile) return fail(profile.error());
      return SyncedProfile{std::move(*profile), *at};
    });
  });
}

// Keeps what never travels out of the file: organisation sites, the user's computers and their
// deletions.
void drop_managed(Bundle& bundle) {
  std::erase_if(bundle.profiles, [](const SyncedProfile& p) { return jyr_core::sitesync::is_managed(p.profile); });
  std::erase_if(bundle.deleted, [](const auto& d) { return jyr_core::sitesync::is_managed_id(d.first); });
}

// What the merge changes here, stored in one transaction. Answers the ids of the deleted profiles
// that had a row (whose secrets then go).
Result<std::vector<std::string>> store_merge(const store::Store& db, const jyr_core::sitesync::MergeOutcome& merged,
                                             const std::string& holder, SiteSyncSummary& summary) {
  SiteSyncSummary counts;
  auto stored = db.with_transaction([&](store::Connection& c) -> Result<std::vector<std::string>> {
    counts = {};
    std::vector<std::string> had_row;
    for (const auto& p : merged.to_save) {
      if (auto saved = store::save_profile(c, p.profile, p.updated_at); !saved) return fail(saved.error());
      ++counts.added_or_updated;
    }
    for (const auto& t : merged.to_delete) {
      // The site that holds the file is never deleted by a pass.
      if (t.id == holder) continue;
      if (store::get_profile(c, t.id)) had_row.push_back(t.id);
      if (auto gone = store::delete_profile_at(c, t.id, t.deleted_at); !gone) return fail(gone.error());
      ++counts.removed;
    }
    return had_row;
  });
  if (stored) {
    summary.added_or_updated = counts.added_or_updated;
    summary.removed = counts.removed;
  }
  return stored;
}

// The secrets of the new file: the old file's, with this computer's values in their place, and only
// under keys of profiles the new file holds. `to_keep_here` gets the file's values that this
// computer has none of.
Result<std::map<std::string, std::string>> exchanged_secrets(jyr_core::SecretStore& keychain, const Bundle& old_file,
                                                             const Bundle& next,
                                                             std::vector<std::pair<std::string, std::string>>& to_keep_here) {
  std::map<std::string, std::string> secrets = old_file.secrets.value_or(std::map<std::string, std::string>{});
  std::set<std::string_view> ids;
  for (const auto& p : next.profiles) {
    ids.insert(p.profile.id);
    for (const auto& key : secret_keys_of(p.profile.id)) {
      auto here = keychain.get(key);
      if (!here) return fail(here.error());
      if (*here) {
        secrets[key] = std::move(**here);
      } else if (auto it = secrets.find(key); it != secrets.end()) {
        to_keep_here.emplace_back(key, it->second);
      }
    }
  }
  std::erase_if(secrets, [&](const auto& s) {
    auto colon = s.first.find(':');
    return colon == std::string::npos || !ids.contains(std::string_view(s.first).substr(colon + 1));
  });
  return secrets;
}

// "lastSync" into the settings as they are now: a change the user saved during the pass stays,
// and a site sync the user switched off or pointed elsewhere meanwhile is left alone.
Result<void> record_last_sync(const store::Store& db, const jyr_core::SiteSyncConfig& done) {
  auto fresh = store::load_settings(db);
  if (!fresh) return fail(fresh.error());
  if (!fresh->site_sync || fresh->site_sync->profile_id != done.profile_id || fresh->site_sync->path != done.path) {
    return {};
  }
  fresh->site_sync->last_sync = store::unix_now();
  return store::save_settings(db, *fresh);
}

Result<SiteSyncSummary> run_pass(AppState& state) {
  auto settings = store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  if (!settings->site_sync) return fail(CoreError::invalid("site sync is not set up"));
  const jyr_core::SiteSyncConfig config = *settings->site_sync;

  auto& keychain = state.secrets->keychain();
  auto passphrase = keychain.get(jyr_core::secret_keys::kSiteSync);
  if (!passphrase) return fail(passphrase.error());
  if (!*passphrase) return fail(CoreError::invalid("enter the sync passphrase first"));

  auto connected = jyr_core::connector::connect_by_id(*state.connector, config.profile_id);
  if (!connected) return fail(connected.error());
  Closing site{*connected};
  FileSystem& fs = **connected;

  Bundle remote;
  auto entry = fs.stat(config.path);
  if (!entry) return fail(entry.error());
  if (*entry) {
    jyr_core::fs::BytesWriter sink;
    if (auto got = fs.download(config.path, 0, sink, jyr_core::runtime::CancelToken{}); !got) return fail(got.error());
    auto opened = Bundle::open(sink.bytes(), **passphrase);
    if (!opened) return fail(opened.error());
    remote = std::move(*opened);
  }
  drop_managed(remote);

  auto local = local_profiles(*state.store);
  if (!local) return fail(local.error());
  auto tombstones = store::list_tombstones(*state.store);
  if (!tombstones) return fail(tombstones.error());
  std::erase_if(*local, [](const SyncedProfile& p) { return jyr_core::sitesync::is_managed(p.profile); });
  std::erase_if(*tombstones, [](const store::Tombstone& t) { return jyr_core::sitesync::is_managed_id(t.id); });

  auto merged = Bundle::merge(*local, *tombstones, remote, store::unix_now());

  SiteSyncSummary summary;
  auto deleted = store_merge(*state.store, merged, config.profile_id, summary);
  if (!deleted) return fail(deleted.error());
  // The deletions are stored: the secrets of those profiles go with them.
  for (const auto& id : *deleted)
    for (const auto& key : secret_keys_of(id)) (void)keychain.remove(key);

  std::vector<std::pair<std::string, std::string>> to_keep_here;
  if (config.include_passwords) {
    auto secrets = exchanged_secrets(keychain, remote, merged.bundle, to_keep_here);
    if (!secrets) return fail(secrets.error());
    merged.bundle.secrets = std::move(*secrets);
  }
  summary.total = merged.bundle.profiles.size();

  auto sealed = merged.bundle.seal(**passphrase);
  if (!sealed) return fail(sealed.error());
  if (auto written = detail::replace_file(fs, config.path, *sealed); !written) return fail(written.error());
  site.now();

  // The merge is stored here and on the site: now the file's secrets may join this keychain.
  for (const auto& [key, secret] : to_keep_here)
    if (auto kept = keychain.set(key, secret); !kept) return fail(kept.error());

  if (auto recorded = record_last_sync(*state.store, config); !recorded) return fail(recorded.error());
  JYR_INFO(kTarget, "site sync: {} changed here, {} removed, {} sites in all", summary.added_or_updated,
           summary.removed, summary.total);
  return summary;
}

}  // namespace

namespace detail {

Result<void> replace_file(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> sealed) {
  const std::string pass_id = jyr_core::ids::new_uuid_v4();
  const std::string temp = fmt::format("{}.{}.jyrpart", path, pass_id);
  if (auto dir = fs.ensure_dir(fs.parent(path)); !dir) return dir;

  auto give_up = [&](CoreError error) -> Result<void> {
    (void)fs.remove_file(temp);
    return fail(std::move(error));
  };
  jyr_core::fs::SpanReader source(sealed);
  if (auto up = fs.upload(temp, 0, source, jyr_core::runtime::CancelToken{}); !up) return give_up(up.error());
  auto uploaded = fs.stat(temp);
  if (!uploaded) return give_up(uploaded.error());
  if (!*uploaded || (*uploaded)->size != sealed.size()) {
    return give_up(CoreError::integrity(fmt::format("the new sync file reached the site with {} of its {} bytes",
                                                    *uploaded ? (*uploaded)->size : 0, sealed.size())));
  }

  auto existing = fs.stat(path);
  if (!existing) return give_up(existing.error());
  // Most backends replace the old file in this one rename.
  auto renamed = fs.rename(temp, path);
  if (renamed || !*existing) return renamed ? Result<void>{} : give_up(renamed.error());

  // One that refuses an existing target gets the old file moved aside first, and back on a failure.
  const std::string aside = fmt::format("{}.{}.jyrold", path, pass_id);
  if (auto moved = fs.rename(path, aside); !moved) return give_up(moved.error());
  if (auto placed = fs.rename(temp, path); !placed) {
    if (auto back = fs.rename(aside, path); !back) {
      JYR_WARN(kTarget, "site sync: the previous file is kept as {}: {}", aside, back.error().display());
    }
    return give_up(placed.error());
  }
  if (auto gone = fs.remove_file(aside); !gone) {
    JYR_WARN(kTarget, "site sync: could not remove {}: {}", aside, gone.error().display());
  }
  return {};
}

}  // namespace detail

Result<SiteSyncSummary> run(AppState& state) {
  std::lock_guard lock(pass_mutex());
  return run_pass(state);
}

void background_check(AppHandle& app) {
  auto state = app.state();
  if (!state) return;
  auto settings = store::load_settings(*state->store);
  if (!settings || !settings->site_sync) return;
  auto passphrase = state->secrets->keychain().get(jyr_core::secret_keys::kSiteSync);
  if (!passphrase || !*passphrase) return;
  // A pass under way (a "Sync now") does this turn's work.
  std::unique_lock lock(pass_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto summary = run_pass(*state);
  lock.unlock();
  if (!summary) {
    JYR_WARN(kTarget, "site sync: {}", summary.error().display());
    return;
  }
  if (summary->added_or_updated + summary->removed > 0) (void)app.host().emit("sites-changed", jyr_core::Json(nullptr));
}

void start_background_task(AppHandle& app) {
  auto state = app.state();
  if (!state || !state->engine) return;
  app.keep_task(jyr_core::runtime::spawn("site sync", [&app, stop = state->engine->shutdown_token()] {
    namespace rt = jyr_core::runtime;
    if (!rt::sleep_for(stop, rt::timings().site_sync_first)) return;
    do {
      background_check(app);
    } while (rt::sleep_for(stop, rt::timings().site_sync_every));
  }));
}

}  // namespace jyr_transfer_lib::sitesync
