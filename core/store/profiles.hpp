#pragma once

// Typed profile operations over the profile rows: validation and the written form on the way in,
// the strict reader on the way out.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records/profile.hpp"
#include "core/store/rows.hpp"
#include "core/store/store.hpp"

namespace jyr_core::store {

// The stored profile. No row: NotFound "profile {id}"; a row whose JSON does not read: Database
// with the reader's text.
Result<Profile> get_profile(const Store& store, std::string_view id);
// The same on a connection the caller holds, for a read inside a transaction of its own.
Result<Profile> get_profile(Connection& c, std::string_view id);

// Every stored profile in name order (NOCASE). The first row that does not read fails the whole
// list with Database; no partial list is returned.
Result<std::vector<Profile>> list_profiles(const Store& store);

// Validates the profile (its Invalid error, nothing written), writes its compact JSON and upserts
// the row at time `at`, clearing a tombstone of its id in the same transaction.
Result<void> save_profile(const Store& store, const Profile& profile, std::int64_t at);
// The same on a connection inside a transaction the caller holds.
Result<void> save_profile(Connection& c, const Profile& profile, std::int64_t at);

// Saves the profiles in order as save_profile does, in one transaction. The first profile that
// fails validation ends the list: those before it are saved, its error is returned. A failing
// write saves none of them.
Result<void> save_profiles(const Store& store, std::span<const Profile> profiles, std::int64_t at);

}  // namespace jyr_core::store
