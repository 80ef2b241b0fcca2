#pragma once

// The site list as it travels between the user's computers: one sealed file, encrypted and
// authenticated with a key derived from the sync passphrase, and the merge of such a list with the
// profiles and deletions of this computer.
//
//   auto sealed = bundle.seal(passphrase);              // bytes for the site, or the error
//   auto opened = Bundle::open(bytes, passphrase);      // the list again, or the error
//   auto outcome = Bundle::merge(local, tombstones, *opened, store::unix_now());
//
// The file: "JYRSYNC1" (8 bytes), the Argon2id salt (16), the ChaCha20-Poly1305 nonce (12), the
// ciphertext of the JSON payload and its Poly1305 tag (16); nothing else, no padding. The key is
// Argon2id (version 0x13, 2 passes, 19,456 KiB, 1 lane, 32 bytes) of the passphrase's UTF-8 bytes
// as typed, over the salt. Salt and nonce are new for every sealing. Both operations are pure,
// CPU-bound (one derivation each, 19 MiB of memory) and safe to run on any thread at once.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records/profile.hpp"
#include "core/store/rows.hpp"

namespace jyr_core::sitesync {

inline constexpr std::string_view kMagic = "JYRSYNC1";
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// The shortest file that is opened at all: an empty ciphertext and its tag.
inline constexpr std::size_t kMinFileBytes = kMagic.size() + kSaltBytes + kNonceBytes + kTagBytes;
// The key derivation's parameters: part of the format, since the file does not carry them.
inline constexpr unsigned long long kArgonPasses = 2;
inline constexpr std::size_t kArgonMemoryBytes = 19456 * 1024;
// The fewest characters (Unicode scalar values) a sync passphrase may have.
inline constexpr std::size_t kMinPassphraseChars = 8;
// How old a deletion record may grow before it is forgotten: one that is 365 days old is dropped.
inline constexpr std::int64_t kTombstoneMaxAge = 31'535'999;

// One site of the list and the time of its last change (Unix seconds).
struct SyncedProfile {
  Profile profile;
  std::int64_t updated_at = 0;

  friend bool operator==(const SyncedProfile&, const SyncedProfile&) = default;
};

struct MergeOutcome;

struct Bundle {
  std::vector<SyncedProfile> profiles;
  // Deleted profile ids and the time of their deletion, in id byte order.
  std::map<std::string, std::int64_t> deleted;
  // Secret-store keys ("profile:{id}", ...) and their secrets; absent when passwords are not
  // exchanged.
  std::optional<std::map<std::string, std::string>> secrets;

  // The sealed file. Invalid "the sync passphrase needs at least 8 characters" for a shorter
  // passphrase; Invalid "passphrase: {}" when the derivation fails; Integrity "could not encrypt the
  // site list" for a payload the cipher cannot take.
  Result<std::vector<std::uint8_t>> seal(std::string_view passphrase) const;

  // The list held in a sealed file. Integrity "the sync file is not a JYR Transfer site list" for
  // a short file or another magic; Auth "wrong sync passphrase, or the sync file was changed" when
  // the tag does not match; Database with the reader's message (and position) for a payload that
  // is not a list. The profiles are not validated.
  static Result<Bundle> open(std::span<const std::uint8_t> data, std::string_view passphrase);

  // The payload: compact JSON {"profiles":[{"profile":{...},"updated_at":n},...],"deleted":{...},
  // "secrets":{...} or null}, each profile by the shared profile writer.
  std::string payload() const;
  // The payload's reading, as open does it after the tag matched: Database with the reader's
  // message and position for text that is not a list.
  static Result<Bundle> read_payload(std::string_view text);

  // Per id the newest change wins; a deletion wins over a change of the same second or earlier;
  // deletions older than kTombstoneMaxAge are forgotten. Changes nothing: the caller stores the
  // outcome. Inputs are read only; the local list holds each id at most once.
  static MergeOutcome merge(const std::vector<SyncedProfile>& local, const std::vector<store::Tombstone>& tombstones,
                            const Bundle& remote, std::int64_t now);

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

struct MergeOutcome {
  // Remote profiles that won, to be stored here with their time, in id order.
  std::vector<SyncedProfile> to_save;
  // Local profiles a deletion beats, to be deleted here with that deletion's time, in id order.
  std::vector<store::Tombstone> to_delete;
  // What the next file holds: every surviving profile in id order, the deletions left; no secrets.
  Bundle bundle;
};

// The number of Unicode scalar values of UTF-8 text (its bytes that are not continuation bytes).
std::size_t count_chars(std::string_view text);

// Nothing, or Invalid "the sync passphrase needs at least 8 characters".
Result<void> check_passphrase(std::string_view passphrase);

// Profiles handed out by an organisation ("org:") or reached through it ("device:"): they come from
// the organisation server and never travel in the site list.
bool is_managed_id(std::string_view id);
bool is_managed(const Profile& profile);

}  // namespace jyr_core::sitesync
