#pragma once

// The SSH host keys the user has accepted, per host, port and key algorithm, in the table
// known_hosts. The SSH backend's host-key check asks a KnownHostsLookup while it sets a
// connection up:
//
//   auto hosts = std::make_shared<connector::StoreKnownHosts>(store);
//   auto v = hosts->check("sftp.example.com", 22, "ssh-ed25519", "SHA256:...");
//   if (v.kind == KnownHostVerdict::Kind::Unknown) ...           // AUTH_HOSTKEY_UNKNOWN
//   if (v.kind == KnownHostVerdict::Kind::Mismatch) v.expected   // the stored fingerprint
//
// Hosts compare without regard to case (every host text is lower-cased, full Unicode, before it
// is stored, looked up or deleted); algorithms and fingerprints compare byte for byte. Never call
// these while holding the store's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/store/rows.hpp"
#include "core/store/store.hpp"

namespace jyr_core::connector {

struct KnownHostVerdict {
  enum class Kind { Trusted, Unknown, Mismatch };
  Kind kind = Kind::Unknown;
  std::string expected;  // Mismatch: the stored fingerprint

  static KnownHostVerdict trusted() { return {Kind::Trusted, {}}; }
  static KnownHostVerdict unknown() { return {Kind::Unknown, {}}; }
  static KnownHostVerdict mismatch(std::string stored) { return {Kind::Mismatch, std::move(stored)}; }
  friend bool operator==(const KnownHostVerdict&, const KnownHostVerdict&) = default;
};

// The known-hosts lookup handed to the SSH backend.
class KnownHostsLookup {
 public:
  virtual ~KnownHostsLookup() = default;
  // Trusted when a stored row of the host and port has the algorithm and exactly the fingerprint;
  // Mismatch (with the stored fingerprint) when one has the algorithm with another fingerprint;
  // Unknown otherwise. Never fails: a database failure is logged at ERROR and reads as Unknown.
  virtual KnownHostVerdict check(std::string_view host, std::uint16_t port, std::string_view algorithm,
                                 std::string_view fingerprint) const = 0;
  // The (algorithm, fingerprint) pairs trusted for the host and port, so that a handshake can offer
  // those key types first. Never fails: a failure reads as none. Default: none.
  virtual std::vector<std::pair<std::string, std::string>> trusted(std::string_view host, std::uint16_t port) const {
    (void)host;
    (void)port;
    return {};
  }
};

// The lookup over the application's store.
class StoreKnownHosts final : public KnownHostsLookup {
 public:
  explicit StoreKnownHosts(std::shared_ptr<const store::Store> store) : store_(std::move(store)) {}
  KnownHostVerdict check(std::string_view host, std::uint16_t port, std::string_view algorithm,
                         std::string_view fingerprint) const override;
  std::vector<std::pair<std::string, std::string>> trusted(std::string_view host, std::uint16_t port) const override;

 private:
  Result<std::vector<store::KnownHost>> rows(std::string_view host, std::uint16_t port) const;
  std::shared_ptr<const store::Store> store_;
};

// Adds the key, or replaces the fingerprint and time of the host, port and algorithm; `at` is
// the Unix time stored as added_at. Arguments are not validated.
Result<void> trust_host_key(const store::Store& store, std::string_view host, std::uint16_t port,
                            std::string_view algorithm, std::string_view fingerprint, std::int64_t at);
// Removes the keys of every algorithm of the host and port; none there is success.
Result<void> forget_host(const store::Store& store, std::string_view host, std::uint16_t port);
// Every accepted key, ordered by host and port; one unreadable row fails the whole list.
Result<std::vector<store::KnownHost>> list_known_hosts(const store::Store& store);

}  // namespace jyr_core::connector
