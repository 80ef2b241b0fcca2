/*
 * Turns stored profile JSON into Profile values and back, on top of the row functions. Single
 * reads share one small process-wide cache of parsed texts, while listing parses each row itself.
 * Saves validate and serialise before anything is written, then upsert in a new transaction or in
 * the one the caller holds.
 */
#include "core/store/profiles.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace jyr_core::store {

namespace {

// The last few profile texts read and what they parsed to. The row is read afresh on every
// call; only the parse of a text seen a moment ago is skipped (the engine reads the same site's
// profile several times for every file it moves).
class ParsedProfiles {
 public:
  // Hands out a copy made under the lock, because another thread may evict the entry once the lock
  // is released. The whole text is compared, so a row that has changed simply misses.
  std::optional<Profile> find(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& [t, p] : entries_)
      if (t == text) return p;
    return std::nullopt;
  }
  // Eviction follows insertion order, and a hit does not move its entry: the ninth text pushes out
  // the first. Two threads that miss together may both add the same text; find then returns the
  // newer copy.
  void keep(std::string text, const Profile& profile) {
    std::lock_guard lk(mu_);
    entries_.emplace_front(std::move(text), profile);
    if (entries_.size() > kCapacity) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kCapacity = 8;
  std::mutex mu_;
  std::deque<std::pair<std::string, Profile>> entries_;
};

ParsedProfiles& parsed_profiles() {
  static ParsedProfiles parsed;
  return parsed;
}

}  // namespace

namespace {

Result<Profile> read_profile(Result<std::string> data) {
  if (!data) return fail(data.error());
  // The stored text itself is the key, so saving or deleting a profile needs no invalidation here.
  if (auto known = parsed_profiles().find(*data)) return std::move(*known);
  auto profile = Profile::parse_json(*data);
  // Only successful parses are kept, so a text that does not read gives its error on every call.
  if (profile) parsed_profiles().keep(std::move(*data), *profile);
  return profile;
}

}  // namespace

Result<Profile> get_profile(const Store& store, std::string_view id) { return read_profile(get_profile_data(store, id)); }

Result<Profile> get_profile(Connection& c, std::string_view id) { return read_profile(get_profile_data(c, id)); }
Result<std::vector<Profile>> list_profiles(const Store& store) {
  auto rows = list_profile_data(store);
  if (!rows) return fail(rows.error());
  std::vector<Profile> out;
  out.reserve(rows->size());
  for (const auto& data : *rows) {
    auto p = Profile::parse_json(data);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<void> save_profile(const Store& store, const Profile& profile, std::int64_t at) {
  if (auto ok = profile.validate(); !ok) return ok;
  std::string json = profile.serialize_json();
  return upsert_profile_json(store, profile.id, profile.name, json, at);
}

Result<void> save_profile(Connection& c, const Profile& profile, std::int64_t at) {
  if (auto ok = profile.validate(); !ok) return ok;
  return upsert_profile_json(c, profile.id, profile.name, profile.serialize_json(), at);
}

Result<void> save_profiles(const Store& store, std::span<const Profile> profiles, std::int64_t at) {
  std::vector<std::string> texts;
  texts.reserve(profiles.size());
  std::optional<CoreError> refused;
  for (const auto& p : profiles) {
    // Stopping at the first refusal keeps texts[i] paired with profiles[i]. With three profiles
    // and the second invalid, texts holds one entry, the first profile is saved and the second's
    // error is returned.
    if (auto ok = p.validate(); !ok) {
      refused = std::move(ok.error());
      break;
    }
    texts.push_back(p.serialize_json());
  }
  if (!texts.empty()) {
    auto written = store.with_transaction([&](Connection& c) -> Result<void> {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (auto ok = upsert_profile_json(c, profiles[i].id, profiles[i].name, texts[i], at); !ok) return ok;
      }
      return {};
    });
    // A write error takes precedence over a pending refusal, since then nothing was saved.
    if (!written) return written;
  }
  if (refused) return fail(std::move(*refused));
  return {};
}

}  // namespace jyr_core::store
