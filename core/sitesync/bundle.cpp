/*
 * Turns a site list into an encrypted file and back. Bundle::seal writes the list as JSON through
 * payload, derives a key from the passphrase and a random salt with Argon2id, and encrypts with
 * ChaCha20-Poly1305; the file is magic, salt, nonce, then ciphertext with its tag. Bundle::open
 * splits the same layout, derives the key again and hands the decrypted text to read_payload,
 * which decodes it by the field tables. Since payload is written by hand, its member names must
 * stay equal to those in the tables.
 */
#include "core/sitesync/bundle.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/records/profile_json.hpp"

template <>
struct jyr_core::json::Describe<jyr_core::sitesync::SyncedProfile> {
  static constexpr std::string_view name = "SyncedProfile";
  static constexpr auto fields = std::tuple{
      field("profile", &sitesync::SyncedProfile::profile),
      field("updated_at", &sitesync::SyncedProfile::updated_at),
  };
};

template <>
struct jyr_core::json::Describe<jyr_core::sitesync::Bundle> {
  static constexpr std::string_view name = "Bundle";
  // payload writes "secrets" as null when there are none, so this field has to accept null.
  static constexpr auto fields = std::tuple{
      field("profiles", &sitesync::Bundle::profiles),
      field("deleted", &sitesync::Bundle::deleted, defaulted),
      field("secrets", &sitesync::Bundle::secrets, optional),
  };
};

namespace jyr_core::sitesync {

namespace {

constexpr std::size_t kKeyBytes = crypto_aead_chacha20poly1305_ietf_KEYBYTES;
// These sizes fix the file layout. If the library's sizes differed from the constants, the build
// would stop instead of producing files of another shape.
static_assert(kKeyBytes == 32);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_pwhash_argon2id_SALTBYTES == kSaltBytes);
// The cipher's block counter runs out at 2^38 - 64 bytes; a payload that long or longer is refused.
constexpr std::uint64_t kCipherLimit = (std::uint64_t{1} << 38) - 64;

constexpr std::string_view kNotAList = "the sync file is not a JYR Transfer site list";
constexpr std::string_view kWrongPassphrase = "wrong sync passphrase, or the sync file was changed";

bool sodium_ready() {
  // A function-local static runs sodium_init once, even with several threads arriving together. It
  // returns 1 when the library is already initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A derived key, wiped when it goes, whatever way the caller leaves.
struct Key {
  unsigned char bytes[kKeyBytes];
  Key() = default;
  // Copying is barred so that the key bytes exist in one place, the one the destructor wipes.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// Wipes a buffer of plain text (the payload may hold passwords) when it goes.
struct Wiped {
  // A reference, so the guard must be declared after its string: it is then destroyed first, while
  // the buffer still exists.
  std::string& text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

// The salt must point to kSaltBytes bytes. The Argon2 cost settings are not written into the file,
// so changing kArgonPasses or kArgonMemoryBytes gives another key and existing files no longer
// open.
Result<void> derive(Key& key, std::string_view passphrase, const unsigned char* salt) {
  if (!sodium_ready()) return fail(CoreError::invalid("passphrase: the cryptography library could not start"));
  // Cleared so that a stale errno is not reported as the cause; if it is still 0 after a failure,
  // the text says "refused".
  errno = 0;
  if (crypto_pwhash(key.bytes, sizeof key.bytes, passphrase.data(), passphrase.size(), salt, kArgonPasses,
                    kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    const int err = errno;
    std::string why = err == ENOMEM ? "not enough memory for the key derivation"
                                    : fmt::format("the key derivation failed ({})", err ? std::strerror(err) : "refused");
    return fail(CoreError::invalid(fmt::format("passphrase: {}", why)));
  }
  return {};
}

// A JSON string, escaped as the shared writer escapes it.
void append_string(std::string& out, std::string_view text) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 is counted,
// A9 is not, giving 1.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Result<void> check_passphrase(std::string_view passphrase) {
  if (count_chars(passphrase) < kMinPassphraseChars) {
    // The number in this text is written out and has to follow kMinPassphraseChars.
    return fail(CoreError::invalid("the sync passphrase needs at least 8 characters"));
  }
  return {};
}

bool is_managed_id(std::string_view id) { return id.starts_with("org:") || id.starts_with("device:"); }

// Either sign is enough: an "org:" or "device:" id counts as managed even when the flag is unset.
bool is_managed(const Profile& profile) { return profile.managed || is_managed_id(profile.id); }

// An empty bundle gives {"profiles":[],"deleted":{},"secrets":null}. Absent secrets (null) stay
// distinct from an empty map ({}).
std::string Bundle::payload() const {
  std::string out;
  out.reserve(64 + profiles.size() * 400);
  out += "{\"profiles\":[";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i) out += ',';
    out += "{\"profile\":";
    out += profiles[i].profile.serialize_json();
    out += ",\"updated_at\":";
    out += fmt::format("{}", profiles[i].updated_at);
    out += '}';
  }
  out += "],\"deleted\":{";
  bool first = true;
  for (const auto& [id, at] : deleted) {
    if (!first) out += ',';
    first = false;
    append_string(out, id);
    out += ':';
    out += fmt::format("{}", at);
  }
  out += "},\"secrets\":";
  if (!secrets) {
    out += "null";
  } else {
    out += '{';
    first = true;
    for (const auto& [key, secret] : *secrets) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      append_string(out, secret);
    }
    out += '}';
  }
  out += '}';
  return out;
}

Result<std::vector<std::uint8_t>> Bundle::seal(std::string_view passphrase) const {
  if (auto ok = check_passphrase(passphrase); !ok) return fail(ok.error());
  // Needed here although derive checks too, because the random bytes below are drawn before derive
  // runs.
  if (!sodium_ready()) return fail(CoreError::invalid("passphrase: the cryptography library could not start"));
  unsigned char salt[kSaltBytes];
  unsigned char nonce[kNonceBytes];
  // Fresh for each call, so sealing the same list twice gives different files and a key is not
  // reused with the same nonce.
  randombytes_buf(salt, sizeof salt);
  randombytes_buf(nonce, sizeof nonce);

  std::string text;
  Wiped wipe_text{text};
  try {
    text = payload();
  } catch (const std::exception& e) {
    // Exceptions thrown while the JSON is built end here as an error result; wipe_text still
    // clears what text holds.
    return fail(CoreError::database(e.what()));
  }

  Key key;
  if (auto derived = derive(key, passphrase, salt); !derived) return fail(derived.error());
  if (text.size() >= kCipherLimit) return fail(CoreError::integrity("could not encrypt the site list"));

  const std::size_t head = kMagic.size() + kSaltBytes + kNonceBytes;
  std::vector<std::uint8_t> out(head + text.size() + kTagBytes);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), salt, kSaltBytes);
  std::memcpy(out.data() + kMagic.size() + kSaltBytes, nonce, kNonceBytes);
  // Encrypted in place: the payload is copied once into the file's buffer.
  unsigned char* body = out.data() + head;
  if (!text.empty()) std::memcpy(body, text.data(), text.size());
  unsigned long long written = 0;
  // The output is kTagBytes longer than the input: 100 bytes of payload become 116, which out was
  // sized for.
  if (crypto_aead_chacha20poly1305_ietf_encrypt(body, &written, body, text.size(), nullptr, 0, nullptr, nonce,
                                                key.bytes) != 0 ||
      written != text.size() + kTagBytes) {
    // The encryption works in place, so after a failure this buffer may still hold the plain
    // payload.
    sodium_memzero(out.data(), out.size());
    return fail(CoreError::integrity("could not encrypt the site list"));
  }
  return out;
}

Result<Bundle> Bundle::open(std::span<const std::uint8_t> data, std::string_view passphrase) {
  // The length test comes first so that memcmp stays inside the data. kMinFileBytes must cover
  // magic, salt, nonce and tag together, or sealed_len - kTagBytes below would wrap round.
  if (data.size() < kMinFileBytes || std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail(CoreError::integrity(std::string(kNotAList)));
  }
  const unsigned char* salt = data.data() + kMagic.size();
  const unsigned char* nonce = salt + kSaltBytes;
  const unsigned char* sealed = nonce + kNonceBytes;
  const std::size_t sealed_len = data.size() - (kMagic.size() + kSaltBytes + kNonceBytes);

  Key key;
  // The passphrase length is not checked on opening; a short one simply fails at the tag.
  if (auto derived = derive(key, passphrase, salt); !derived) return fail(derived.error());
  if (sealed_len - kTagBytes >= kCipherLimit) return fail(CoreError::auth(std::string(kWrongPassphrase)));

  // The tag is checked (in constant time) before anything is decrypted; on a mismatch nothing of
  // the plain text exists.
  std::string text(sealed_len - kTagBytes, '\0');
  Wiped wipe_text{text};
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(text.data()), &plain_len, nullptr,
                                                sealed, sealed_len, nullptr, 0, nonce, key.bytes) != 0) {
    // A failed tag looks the same for a wrong key and for changed bytes, so one message names
    // both. A changed salt or nonce ends here too, as it alters the key or the cipher's input.
    return fail(CoreError::auth(std::string(kWrongPassphrase)));
  }
  return read_payload(text);
}

Result<Bundle> Bundle::read_payload(std::string_view text) {
  auto bundle = json::decode<Bundle>(text);
  // Text that decrypted correctly can still fail to fit the field tables; that failure is passed
  // on as a CoreError.
  if (!bundle) return fail(json::to_core_error(bundle.error()));
  return std::move(*bundle);
}

}  // namespace jyr_core::sitesync
