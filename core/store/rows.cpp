/*
 * Runs the SQL for profile rows and their tombstones, and turns known_hosts and history rows into
 * structs. The writing functions that take a Store open a transaction and call their Connection
 * twin, which relies on its caller for atomicity. Saving a profile clears its tombstone and
 * deleting one records it, so the two tables stay in step for Bundle::merge. A failing step hands
 * its error up at once, and a single-profile read that finds no row becomes NotFound.
 */
#include "core/store/rows.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"

namespace jyr_core::store {

namespace {

// Columns are read by position, so the SELECT lists of get_profile_row and list_profile_rows must
// keep the order id, name, data, created_at, updated_at. The first column that does not read ends
// the call with its error.
Result<ProfileRow> read_profile_row(const Row& r) {
  ProfileRow p;
  auto id = r.get<std::string>(0);
  if (!id) return fail(id.error());
  auto name = r.get<std::string>(1);
  if (!name) return fail(name.error());
  auto data = r.get<std::string>(2);
  if (!data) return fail(data.error());
  auto created = r.get<std::int64_t>(3);
  if (!created) return fail(created.error());
  auto updated = r.get<std::int64_t>(4);
  if (!updated) return fail(updated.error());
  p.id = std::move(*id);
  p.name = std::move(*name);
  p.data = std::move(*data);
  p.created_at = *created;
  p.updated_at = *updated;
  return p;
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<ProfileRow> get_profile_row(const Store& store, std::string_view id) {
  // Two layers come back: the outer Result carries a database failure, the inner optional is empty
  // when no row matched. They are tested in that order below, so a failed query is not reported as
  // a missing profile.
  auto row = store.with_conn([&](Connection& c) -> Result<std::optional<ProfileRow>> {
    auto st = c.prepare_cached("SELECT id, name, data, created_at, updated_at FROM profiles WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, id); !b) return fail(b.error());
    return st->query_optional(read_profile_row);
  });
  if (!row) return fail(row.error());
  if (!*row) return fail(CoreError::not_found(fmt::format("profile {}", id)));
  return std::move(**row);
}

Result<std::string> get_profile_data(Connection& c, std::string_view id) {
  auto st = c.prepare_cached("SELECT data FROM profiles WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  auto data = st->query_optional([](const Row& r) { return r.get<std::string>(0); });
  if (!data) return fail(data.error());
  if (!*data) return fail(CoreError::not_found(fmt::format("profile {}", id)));
  return std::move(**data);
}

Result<std::string> get_profile_data(const Store& store, std::string_view id) {
  return store.with_conn([&](Connection& c) { return get_profile_data(c, id); });
}

Result<std::vector<std::string>> list_profile_data(const Store& store) {
  return store.with_conn([](Connection& c) -> Result<std::vector<std::string>> {
    // Names that differ only in ASCII case compare equal and there is no second sort key, so their
    // order among themselves is left to SQLite.
    auto st = c.prepare("SELECT data FROM profiles ORDER BY name COLLATE NOCASE");
    if (!st) return fail(st.error());
    return st->query_map([](const Row& r) { return r.get<std::string>(0); });
  });
}

Result<std::vector<ProfileRow>> list_profile_rows(const Store& store) {
  return store.with_conn([](Connection& c) -> Result<std::vector<ProfileRow>> {
    auto st = c.prepare("SELECT id, name, data, created_at, updated_at FROM profiles ORDER BY name COLLATE NOCASE");
    if (!st) return fail(st.error());
    return st->query_map(read_profile_row);
  });
}

Result<void> upsert_profile_json(Connection& c, std::string_view id, std::string_view name, std::string_view json,
                                 std::int64_t at) {
  // ?4 fills both time columns of a new row, but created_at is absent from the update list: a
  // profile saved at 100 and again at 250 ends with created 100 and updated 250. The stored time
  // is not compared with `at`, so an older `at` overwrites too; deciding which version wins is up
  // to the caller.
  auto up = c.execute(
      "INSERT INTO profiles(id, name, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, data = excluded.data, updated_at = excluded.updated_at",
      id, name, json, at);
  if (!up) return fail(up.error());
  // The tombstone goes whatever its time. If it stayed with a time equal to or later than
  // updated_at, Bundle::merge would count the saved profile as deleted. Without a tombstone the
  // statement matches no row and still succeeds.
  auto del = c.execute("DELETE FROM profile_tombstones WHERE id = ?1", id);
  if (!del) return fail(del.error());
  return {};
}

Result<void> upsert_profile_json(const Store& store, std::string_view id, std::string_view name,
                                 std::string_view json, std::int64_t at) {
  // One transaction: a failing tombstone delete must not leave the row half-saved.
  return store.with_transaction([&](Connection& c) { return upsert_profile_json(c, id, name, json, at); });
}

Result<void> delete_profile_at(Connection& c, std::string_view id, std::int64_t at) {
  // Deleting no row is not an error, so a tombstone is recorded even for an id that has no profile
  // here.
  auto del = c.execute("DELETE FROM profiles WHERE id = ?1", id);
  if (!del) return fail(del.error());
  // The bare deleted_at is the stored value and excluded.deleted_at the new one. With 500 stored,
  // a deletion at 300 leaves 500 and one at 800 raises it to 800, so replaying an old deletion
  // cannot move the time back.
  auto tomb = c.execute(
      "INSERT INTO profile_tombstones(id, deleted_at) VALUES (?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET deleted_at = MAX(deleted_at, excluded.deleted_at)",
      id, at);
  if (!tomb) return fail(tomb.error());
  return {};
}

Result<void> delete_profile_at(const Store& store, std::string_view id, std::int64_t at) {
  // Both statements commit together. A profile removed without its tombstone would look to
  // Bundle::merge like one this computer never had, and a remote copy would be saved here again.
  return store.with_transaction([&](Connection& c) { return delete_profile_at(c, id, at); });
}

Result<void> delete_profile(const Store& store, std::string_view id) { return delete_profile_at(store, id, unix_now()); }

Result<std::vector<Tombstone>> list_tombstones(const Store& store) {
  return store.with_conn([](Connection& c) -> Result<std::vector<Tombstone>> {
    // No order is requested; Bundle::merge collects the tombstones in a map keyed by id and does
    // not depend on one.
    auto st = c.prepare("SELECT id, deleted_at FROM profile_tombstones");
    if (!st) return fail(st.error());
    return st->query_map([](Row& r) -> Result<Tombstone> {
      auto id = r.get<std::string>(0);
      if (!id) return fail(id.error());
      auto at = r.get<std::int64_t>(1);
      if (!at) return fail(at.error());
      return Tombstone{std::move(*id), *at};
    });
  });
}

// Reads by position, in the column order that kKnownHostLookupSql and kKnownHostListSql share; a
// change to either list has to be made here as well.
Result<KnownHost> read_known_host_row(const Row& r) {
  KnownHost k;
  auto host = r.get<std::string>(0);
  if (!host) return fail(host.error());
  auto port = r.get<std::uint16_t>(1);
  if (!port) return fail(port.error());
  auto algorithm = r.get<std::string>(2);
  if (!algorithm) return fail(algorithm.error());
  auto fingerprint = r.get<std::string>(3);
  if (!fingerprint) return fail(fingerprint.error());
  auto added = r.get<std::int64_t>(4);
  if (!added) return fail(added.error());
  k.host = std::move(*host);
  k.port = *port;
  k.algorithm = std::move(*algorithm);
  k.fingerprint = std::move(*fingerprint);
  k.added_at = *added;
  return k;
}

// The comparison is case-sensitive, so "Upload" gives Download. An unknown word does not fail the
// row.
TransferDirection history_direction(std::string_view text) {
  if (text == "upload") return TransferDirection::Upload;
  if (text == "copy") return TransferDirection::Copy;
  return TransferDirection::Download;
}

namespace {

// A history text as stored: rows written by older builds may hold names that are not UTF-8, which
// are shown with replacement characters rather than failing the whole history.
Result<std::string> history_text(const Row& r, int i) {
  // Takes the raw bytes, so malformed text reaches the lossy conversion; an error here comes from
  // reading the column, not from its encoding.
  auto v = r.get_bytes(i);
  if (!v) return fail(v.error());
  return text::lossy_utf8(*v);
}

Result<std::optional<std::string>> optional_history_text(const Row& r, int i) {
  // NULL is tested before the text is read, which keeps an absent value apart from an empty one:
  // NULL gives an empty optional, while a stored empty text still gives a present value.
  if (r.column_type(i) == ValueType::Null) return std::optional<std::string>();
  auto v = history_text(r, i);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

}  // namespace

// Positions 0 to 11 follow the column order given in the header. Only dest_site, error and digest
// accept NULL as absent. Text columns tolerate bad encoding, but a number that does not read fails
// the entry.
Result<HistoryEntry> read_history_row(const Row& r) {
  HistoryEntry h;
  auto id = r.get<std::int64_t>(0);
  if (!id) return fail(id.error());
  auto finished = r.get<std::int64_t>(1);
  if (!finished) return fail(finished.error());
  auto direction = history_text(r, 2);
  if (!direction) return fail(direction.error());
  auto site = history_text(r, 3);
  if (!site) return fail(site.error());
  auto dest_site = optional_history_text(r, 4);
  if (!dest_site) return fail(dest_site.error());
  auto source = history_text(r, 5);
  if (!source) return fail(source.error());
  auto destination = history_text(r, 6);
  if (!destination) return fail(destination.error());
  // SQLite integers are signed 64-bit, so a count above 9223372036854775807 sits in the column as
  // a negative number: -1 there reads as 18446744073709551615.
  auto bytes = r.get<std::uint64_t>(7);
  if (!bytes) return fail(bytes.error());
  auto seconds = r.get<double>(8);
  if (!seconds) return fail(seconds.error());
  auto result = history_text(r, 9);
  if (!result) return fail(result.error());
  auto error = optional_history_text(r, 10);
  if (!error) return fail(error.error());
  auto digest = optional_history_text(r, 11);
  if (!digest) return fail(digest.error());
  // The entry is filled only once all twelve columns have been read, and the direction text
  // becomes its enum value here.
  h.id = *id;
  h.finished_at = *finished;
  h.direction = history_direction(*direction);
  h.site = std::move(*site);
  h.dest_site = std::move(*dest_site);
  h.source = std::move(*source);
  h.destination = std::move(*destination);
  h.bytes = *bytes;
  h.seconds = *seconds;
  h.result = std::move(*result);
  h.error = std::move(*error);
  h.digest = std::move(*digest);
  return h;
}

}  // namespace jyr_core::store
