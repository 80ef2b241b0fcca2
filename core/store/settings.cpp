#include "core/store/settings.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/log/log.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

namespace jyr_core::store {

namespace {

constexpr std::string_view kSelectSettings = "SELECT value FROM settings WHERE key = 'app'";
constexpr std::string_view kUpsertSettings =
    "INSERT INTO settings(key, value) VALUES ('app', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Hash of the unreadable text this process last warned about, so that a program that reads its
// settings every few seconds warns once per distinct text and not at every read.
std::atomic<std::size_t> g_warned_text_hash{0};

// Keeps the text of an unreadable settings row in `meta`, so that the next save, which replaces
// the row with a readable record, does not lose the user's connections, rules and shares for good.
void keep_unreadable_text(const Store& store, const std::string& text, const CoreError& why) {
  auto written = store.with_conn([&](Connection& conn) -> Result<bool> {
    {
      auto select = conn.prepare(kSelectMeta);
      if (!select) return fail(select.error());
      if (auto b = select->bind(1, kSettingsBackupKey); !b) return fail(b.error());
      auto existing = select->query_optional([](Row& row) { return row.get<std::string>(0); });
      if (existing && *existing && **existing == text) return false;
    }
    auto changed = conn.execute(kUpsertMeta, kSettingsBackupKey, text);
    if (!changed) return fail(changed.error());
    return true;
  });
  if (!written) {
    JYR_WARN("jyr_core::store", "settings: stored record is unreadable ({}) and could not be kept: {}; using defaults",
             why.text(), written.error().display());
    return;
  }
  const std::size_t hash = std::hash<std::string>{}(text);
  if (*written || g_warned_text_hash.exchange(hash) != hash) {
    g_warned_text_hash = hash;
    JYR_WARN("jyr_core::store",
             "settings: stored record is unreadable ({}); using defaults, its text is kept in meta under \"{}\"",
             why.text(), kSettingsBackupKey);
  }
}

}  // namespace

Result<Settings> load_settings(const Store& store) {
  auto stored = store.with_conn([](Connection& conn) -> Result<std::optional<std::string>> {
    auto select = conn.prepare_cached(kSelectSettings);
    if (!select) return fail(select.error());
    return select->query_optional([](Row& row) { return row.get<std::string>(0); });
  });
  if (!stored) return fail(stored.error());
  if (!*stored) return Settings::defaults();

  auto read = read_settings(**stored);
  if (!read) {
    keep_unreadable_text(store, **stored, read.error());
    return Settings::defaults();
  }
  Settings settings = std::move(*read);
  if (settings.limits_version == 0) {
    // Records from before the limits were raised still carry the old defaults 4 and 2.
    if (settings.max_concurrent == 4 && settings.max_per_server == 2) {
      settings.max_concurrent = 10;
      settings.max_per_server = 6;
    }
    settings.limits_version = kCurrentLimitsVersion;
  }
  return settings;
}

Result<void> save_settings(const Store& store, const Settings& settings) {
  if (settings.max_concurrent == 0 || settings.max_per_server == 0 || settings.max_attempts == 0)
    return fail(CoreError::invalid("limits must be at least 1"));
  if (settings.max_concurrent > 100 || settings.max_per_server > 100)
    return fail(CoreError::invalid("at most 100 simultaneous transfers"));
  auto saved = store.with_conn([&](Connection& conn) -> Result<void> {
    const std::string text = write_settings(settings);
    auto upsert = conn.prepare_cached(kUpsertSettings);
    if (!upsert) return fail(upsert.error());
    if (auto b = upsert->bind(1, text); !b) return fail(b.error());
    if (auto r = upsert->run(); !r) return fail(r.error());
    return {};
  });
  store.count_settings_saved();  // also after a failed write, which may have changed the row
  return saved;
}

}  // namespace jyr_core::store
