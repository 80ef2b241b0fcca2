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
#include "core/fs/sftp/login.hpp"
#include "core/store/rows.hpp"
#include "core/store/store.hpp"

namespace jyr_core::connector {

// The lookup interface and its answer are the SSH backend's (core/fs/sftp/login.hpp).
using fs::sftp::KnownHostsLookup;
using fs::sftp::KnownHostVerdict;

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
