#include "core/store/profiles.hpp"

namespace jyr_core::store {

Result<Profile> get_profile(const Store& store, std::string_view id) {
  auto data = get_profile_data(store, id);
  if (!data) return fail(data.error());
  return Profile::parse_json(*data);
}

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

}  // namespace jyr_core::store
