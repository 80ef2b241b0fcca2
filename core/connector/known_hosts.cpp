/*
 * Reads and writes the accepted SSH host keys in the known_hosts table. The private rows method
 * fetches the keys of one host and port; check turns them into a verdict and trusted into pairs of
 * algorithm and fingerprint. The free functions add, remove and list keys. Host text is
 * lower-cased on both the writing and the reading side, so a key stored for "NAS.lan" is found
 * again for "nas.lan".
 */
#include "core/connector/known_hosts.hpp"

#include "core/log/log.hpp"
#include "core/unicode.hpp"

namespace jyr_core::connector {

namespace {
constexpr const char* kTarget = "jyr_core::connector";

// ON CONFLICT needs a unique index over host, port and algorithm in the table. It keeps one row
// per combination, so accepting a changed key overwrites the old fingerprint.
constexpr std::string_view kTrustSql =
    "INSERT INTO known_hosts(host, port, algorithm, fingerprint, added_at) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(host, port, algorithm) DO UPDATE SET fingerprint = excluded.fingerprint, added_at = "
    "excluded.added_at";
constexpr std::string_view kForgetSql = "DELETE FROM known_hosts WHERE host = ?1 AND port = ?2";
constexpr std::string_view kForgetOthersSql =
    "DELETE FROM known_hosts WHERE host = ?1 AND port = ?2 AND algorithm <> ?3";
}  // namespace

Result<std::vector<store::KnownHost>> StoreKnownHosts::rows(std::string_view host, std::uint16_t port) const {
  return store_->with_conn([&](store::Connection& conn) -> Result<std::vector<store::KnownHost>> {
    auto st = conn.prepare_cached(store::kKnownHostLookupSql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(unicode::to_lower(host), port); !b) return fail(b.error());
    return st->query_map([](store::Row& row) { return store::read_known_host_row(row); });
  });
}

std::vector<std::pair<std::string, std::string>> StoreKnownHosts::trusted(std::string_view host,
                                                                          std::uint16_t port) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto found = this->rows(host, port);
  if (!found) {
    JYR_ERROR(kTarget, "known hosts lookup failed: {}", found.error().display());
    // The return type has no room for an error, so a failed lookup is logged and looks like a host
    // without stored keys.
    return out;
  }
  for (auto& row : *found) out.emplace_back(std::move(row.algorithm), std::move(row.fingerprint));
  return out;
}

KnownHostVerdict StoreKnownHosts::check(std::string_view host, std::uint16_t port, std::string_view algorithm,
                                        std::string_view fingerprint) const {
  auto rows = this->rows(host, port);
  if (!rows) {
    JYR_ERROR(kTarget, "known hosts lookup failed: {}", rows.error().display());
    return KnownHostVerdict::unknown();
  }
  const store::KnownHost* same_algorithm = nullptr;
  for (const auto& row : *rows) {
    if (row.algorithm != algorithm) continue;
    if (row.fingerprint == fingerprint) return KnownHostVerdict::trusted();
    // The first differing fingerprint is kept, and the loop goes on because a later row may still
    // match. With ssh-ed25519 "A" stored, offering ssh-ed25519 "B" yields a mismatch that names
    // "A", while offering ssh-rsa yields unknown.
    if (!same_algorithm) same_algorithm = &row;
  }
  if (same_algorithm) return KnownHostVerdict::mismatch(same_algorithm->fingerprint);
  return KnownHostVerdict::unknown();
}

Result<void> trust_host_key(const store::Store& store, std::string_view host, std::uint16_t port,
                            std::string_view algorithm, std::string_view fingerprint, std::int64_t at,
                            bool replace_others) {
  const std::string lower = unicode::to_lower(host);
  // The delete and the insert share one transaction because they belong together: a failed insert
  // must not leave the host stripped of its earlier keys.
  return store.with_transaction([&](store::Connection& conn) -> Result<void> {
    if (replace_others) {
      if (auto gone = conn.execute(kForgetOthersSql, lower, port, algorithm); !gone) return fail(gone.error());
    }
    auto n = conn.execute(kTrustSql, lower, port, algorithm, fingerprint, at);
    if (!n) return fail(n.error());
    return {};
  });
}

Result<void> forget_host(const store::Store& store, std::string_view host, std::uint16_t port) {
  return store.with_conn([&](store::Connection& conn) -> Result<void> {
    auto n = conn.execute(kForgetSql, unicode::to_lower(host), port);
    if (!n) return fail(n.error());
    return {};
  });
}

Result<std::vector<store::KnownHost>> list_known_hosts(const store::Store& store) {
  return store.with_conn([&](store::Connection& conn) -> Result<std::vector<store::KnownHost>> {
    auto st = conn.prepare(store::kKnownHostListSql);
    if (!st) return fail(st.error());
    return st->query_map([](store::Row& row) { return store::read_known_host_row(row); });
  });
}

}  // namespace jyr_core::connector
