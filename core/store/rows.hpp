#pragma once

// Row operations on profiles and profile tombstones, and the row readers of known_hosts and history.
//
// Profile rows are handled as their stored JSON text here; the typed operations on `Profile` are thin
// wrappers over these (validate and serialise before upsert_profile_json, parse after the reads).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records/transfer_direction.hpp"
#include "core/store/store.hpp"

namespace jyr_core::store {

// One row of `profiles`; `data` is the profile's compact JSON text, unparsed.
struct ProfileRow {
  std::string id;
  std::string name;
  std::string data;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

// The id of a deleted profile and the time of its deletion (Unix seconds).
struct Tombstone {
  std::string id;
  std::int64_t deleted_at = 0;

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// One accepted SSH host key.
struct KnownHost {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::int64_t added_at = 0;

  friend bool operator==(const KnownHost&, const KnownHost&) = default;
};

// One finished transfer.
struct HistoryEntry {
  std::int64_t id = 0;
  std::int64_t finished_at = 0;
  TransferDirection direction = TransferDirection::Download;
  std::string site;
  std::optional<std::string> dest_site;
  std::string source;
  std::string destination;
  std::uint64_t bytes = 0;  // kept in the column with the same bits (see Row::get)
  double seconds = 0;
  std::string result;
  std::optional<std::string> error;
  std::optional<std::string> digest;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The stored row of one profile, without parsing its JSON. No row: NotFound "profile {id}".
// Also the existence check of a deletion, which must work on a row whose JSON no longer parses.
Result<ProfileRow> get_profile_row(const Store& store, std::string_view id);

// The `data` column of one profile, the only column the profile is read from (the others may hold
// anything another tool wrote there). No row: NotFound "profile {id}".
Result<std::string> get_profile_data(const Store& store, std::string_view id);
// The same on a connection the caller holds (inside a transaction of its own).
Result<std::string> get_profile_data(Connection& c, std::string_view id);

// The `data` column of every profile, in name order (NOCASE, as list_profile_rows).
Result<std::vector<std::string>> list_profile_data(const Store& store);

// Every profile row in name order (SQLite's NOCASE collation: ASCII letters without regard to case).
// The first row that cannot be read fails the whole list.
Result<std::vector<ProfileRow>> list_profile_rows(const Store& store);

// Inserts or updates one profile row and clears a tombstone of its id, in one transaction. A new row
// gets `at` as created and updated time; an existing row keeps its created time and takes the new
// name, data and updated time. The caller has validated the record and written `json`.
Result<void> upsert_profile_json(const Store& store, std::string_view id, std::string_view name,
                                 std::string_view json, std::int64_t at);
// The same on a connection inside the caller's transaction.
Result<void> upsert_profile_json(Connection& c, std::string_view id, std::string_view name, std::string_view json,
                                 std::int64_t at);

// Removes the profile row (a missing row is fine) and records its tombstone, in one transaction. A
// tombstone keeps the latest deletion time it was ever given. The row's JSON is never read.
Result<void> delete_profile_at(const Store& store, std::string_view id, std::int64_t at);
// The same statements on a connection inside a transaction the caller holds.
Result<void> delete_profile_at(Connection& c, std::string_view id, std::int64_t at);
// The same at the current time.
Result<void> delete_profile(const Store& store, std::string_view id);

// Every tombstone, in the order SQLite returns them.
Result<std::vector<Tombstone>> list_tombstones(const Store& store);

// Reads a KnownHost from a row of the columns host, port, algorithm, fingerprint, added_at. A port that
// is not an integer in 0..65535 fails the read.
Result<KnownHost> read_known_host_row(const Row& row);

// The two queries the known-host reader serves.
inline constexpr std::string_view kKnownHostLookupSql =
    "SELECT host, port, algorithm, fingerprint, added_at FROM known_hosts WHERE host = ?1 AND port = ?2";
inline constexpr std::string_view kKnownHostListSql =
    "SELECT host, port, algorithm, fingerprint, added_at FROM known_hosts ORDER BY host, port";

// Reads a HistoryEntry from a row of the columns id, finished_at, direction, site, dest_site, source,
// destination, bytes, seconds, result, error, digest. The direction is upload for exactly "upload",
// copy for exactly "copy", and download for any other text.
Result<HistoryEntry> read_history_row(const Row& row);

// The direction of a history row's text.
TransferDirection history_direction(std::string_view text);

// The current time in Unix seconds.
std::int64_t unix_now();

}  // namespace jyr_core::store
