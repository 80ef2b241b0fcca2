// The sealed site-list file: its bytes, the passphrase rule, what opening refuses, and the payload's
// reading rules.
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sitesync/bundle.hpp"
#include "tests/support/piped_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using jyr_core::CoreError;
using jyr_core::Profile;
using jyr_core::sitesync::Bundle;
using jyr_core::sitesync::SyncedProfile;
using Bytes = std::vector<std::uint8_t>;

// 21 characters, well above the minimum of 8, so the length rule plays no part where this is used.
constexpr const char* kPass = "correct horse battery";

// Leaves folder, proxy and the remaining fields at their defaults, so the payload written from it
// also covers absent values.
Profile site(const std::string& id, const std::string& name) {
  Profile p;
  p.id = id;
  p.name = name;
  p.protocol = jyr_core::Protocol::Sftp;
  p.host = name + ".example.com";
  p.port = 22;
  p.username = "ann";
  p.auth = jyr_core::auth_mode::Password{};
  return p;
}

// A file sealed here without the program's sealing: the payload text as given, under the
// documented key derivation and cipher.
Bytes seal_text(const std::string& payload, const std::string& passphrase) {
  // sodium_init returns 1 when the library is already initialised, so calling it for each file is
  // fine; just a negative value is a failure.
  EXPECT_GE(sodium_init(), 0);
  // The layout is 8 bytes of marker, 16 of salt, 12 of nonce, the ciphertext, which is as long as
  // the payload, and a 16-byte tag. An empty payload therefore gives 36 + 0 + 16 = 52 bytes, the
  // smallest possible file.
  Bytes out(36 + payload.size() + 16);
  std::memcpy(out.data(), "JYRSYNC1", 8);
  // Fills salt and nonce in one call: 16 + 12 = 28 bytes, at offsets 8 to 23 and 24 to 35.
  randombytes_buf(out.data() + 8, 28);
  // The derivation uses 2 passes and 19456 KiB of memory. These numbers are not stored in the
  // file, so both sides must use the same ones; a different value gives another key, and opening
  // fails as with a wrong passphrase.
  unsigned char key[32];
  EXPECT_EQ(crypto_pwhash(key, 32, passphrase.data(), passphrase.size(), out.data() + 8, 2, 19456 * 1024,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  unsigned long long n = 0;
  // The tag is written directly after the ciphertext, which the 16 extra bytes in out make room
  // for. No additional data is passed, so the marker at the front is not covered by the tag.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 36, &n, reinterpret_cast<const unsigned char*>(payload.data()),
                                            payload.size(), nullptr, 0, nullptr, out.data() + 24, key);
  return out;
}

// Collects values that are easy to lose on the way through JSON: quotes, a backslash, non-ASCII
// letters, negative times, a proxy and secrets.
Bundle sample() {
  Bundle b;
  b.profiles.push_back({site("a1", "Alpha"), 1700000000});
  auto web = site("b2", "Büro \"Nord\"");
  web.protocol = jyr_core::Protocol::Webdav;
  web.keep_deleted_days = 14;
  web.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Http, "proxy.lan", 3128, std::string("p")};
  b.profiles.push_back({web, -5});
  // Inserted out of order on purpose. The map sorts by byte value, so B (0x42) comes before a
  // (0x61) and then zz, and the payload test expects that order.
  b.deleted["zz"] = 1700000100;
  b.deleted["B"] = 1;
  b.deleted["a"] = -3;
  b.secrets = std::map<std::string, std::string>{{"profile:a1", "pässword"}, {"jump:b2", "x\"y\\z"}};
  return b;
}

TEST(SealedFile, SealedAndOpenedAgainGivesTheSameListFromNewSaltAndNonceEachTime) {
  const Bundle b = sample();
  // Sealing the same list twice under one passphrase shows that salt and nonce are drawn anew.
  // Reusing a key and nonce pair with this cipher would reveal how two payloads differ.
  auto one = b.seal(kPass);
  auto two = b.seal(kPass);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_TRUE(two);
  const std::string payload = b.payload();
  // 52 is the fixed cost of a file: 36 bytes in front of the ciphertext and 16 of tag behind it.
  ASSERT_EQ(one->size(), payload.size() + 52);
  EXPECT_EQ(std::string(one->begin(), one->begin() + 8), "JYRSYNC1");
  EXPECT_NE(Bytes(one->begin() + 8, one->begin() + 36), Bytes(two->begin() + 8, two->begin() + 36));
  EXPECT_NE(*one, *two);
  for (const Bytes* file : {&*one, &*two}) {
    auto back = Bundle::open(*file, kPass);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, b);
  }
}

TEST(SealedFile, ThePayloadIsCompactJsonWithDeletionsInByteOrderAndEachProfileByTheSharedWriter) {
  Bundle b = sample();
  // An absent secrets map is written as null, not left out; the expected text below ends with it.
  b.secrets.reset();
  const std::string expected = std::string("{\"profiles\":[{\"profile\":") + b.profiles[0].profile.serialize_json() +
                               ",\"updated_at\":1700000000},{\"profile\":" + b.profiles[1].profile.serialize_json() +
                               ",\"updated_at\":-5}],\"deleted\":{\"B\":1,\"a\":-3,\"zz\":1700000100},\"secrets\":null}";
  // The text is compared byte for byte, so a changed key order, an added space or another escape
  // fails here even if the JSON still means the same.
  EXPECT_EQ(b.payload(), expected);
  // The shared writer's form: 21 keys in order, absent values as null.
  EXPECT_EQ(b.profiles[0].profile.serialize_json().substr(0, 44), "{\"id\":\"a1\",\"name\":\"Alpha\",\"folder\":null,\"pro");
  // What another program sealed with that payload opens to the same list.
  auto opened = Bundle::open(seal_text(expected, kPass), kPass);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, b);
}

TEST(SealedFile, APassphraseNeedsEightCharactersNotEightBytes) {
  struct Case {
    const char* passphrase;
    bool accepted;
  } cases[] = {
      {"abcdefg", false},                           // 7 letters
      {"abcdefgh", true},                           // 8
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 7 two-byte letters, 14 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // 8 of them, 16 bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", false},  // 4 four-byte ones, 16 bytes
  };
  // Counting bytes would accept seven two-byte letters (14 bytes) and four four-byte ones (16
  // bytes). Both are refused, so the count must be of code points.
  for (const auto& c : cases) {
    auto sealed = Bundle{}.seal(c.passphrase);
    EXPECT_EQ(sealed.has_value(), c.accepted) << c.passphrase;
    if (!c.accepted) {
      // error() is read only in the refused branch, since a successful result holds none.
      EXPECT_EQ(sealed.error(), CoreError::invalid("the sync passphrase needs at least 8 characters"));
    } else {
      EXPECT_TRUE(Bundle::open(*sealed, c.passphrase));
    }
  }
}

TEST(SealedFile, OpeningRefusesForeignShortChangedAndWronglySealedFiles) {
  auto sealed = sample().seal(kPass);
  ASSERT_TRUE(sealed);
  const CoreError not_a_list = CoreError::integrity("the sync file is not a JYR Transfer site list");
  const CoreError wrong = CoreError::auth("wrong sync passphrase, or the sync file was changed");

  Bytes lower = *sealed;
  // Same length and contents apart from the letter case of the marker, so the marker alone causes
  // the refusal, and it is compared exactly.
  std::memcpy(lower.data(), "jyrsync1", 8);
  // One byte below the 52-byte minimum. Marker and length are judged before the passphrase, which
  // is why these files get the "not a list" error although the passphrase is right.
  Bytes short_file(sealed->begin(), sealed->begin() + 51);
  EXPECT_EQ(Bundle::open(lower, kPass).error(), not_a_list);
  EXPECT_EQ(Bundle::open(short_file, kPass).error(), not_a_list);
  EXPECT_EQ(Bundle::open(Bytes{}, kPass).error(), not_a_list);

  // A 52-byte file reaches the tag check: random bytes fail it, an empty payload that
  // authenticates is not a list.
  Bytes bare(sealed->begin(), sealed->begin() + 52);
  EXPECT_EQ(Bundle::open(bare, kPass).error(), wrong);
  // The tag is valid here, so the failure moves on to reading the JSON and has the Database kind
  // instead of the passphrase error.
  auto empty = Bundle::open(seal_text("", kPass), kPass);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(CoreError::Kind::Database)) << empty.error().display();

  EXPECT_EQ(Bundle::open(*sealed, "correct horse battery ").error(), wrong);
  // The eight-character rule applies when sealing. On opening, a short passphrase gets the same
  // answer as any wrong one.
  EXPECT_EQ(Bundle::open(*sealed, "short").error(), wrong);  // any length is tried
  // One byte changed in the salt, the nonce, the ciphertext or the tag.
  for (std::size_t at : {std::size_t{8}, std::size_t{23}, std::size_t{24}, std::size_t{36}, sealed->size() - 1}) {
    Bytes changed = *sealed;
    // Flipping a bit always changes the byte; writing a fixed value could happen to match the one
    // already there.
    changed[at] ^= 0x01;
    EXPECT_EQ(Bundle::open(changed, kPass).error(), wrong) << "byte " << at;
  }
}

// Each payload is sealed correctly first, so a refusal can come only from reading the JSON. Fields
// differ in strictness: deleted may be missing but not null, secrets may be either, and profiles
// must be present exactly once. Whitespace after the object is accepted, other text is not. Port
// 70000 fails because it does not fit in 16 bits.
TEST(SealedFile, ThePayloadIsReadStrictly) {
  struct Case {
    std::string payload;
    std::string error;  // empty: opens
  } cases[] = {
      {"{}", "missing field `profiles`"},
      {R"({"profiles":[]})", ""},
      {R"({"profiles":[],"deleted":null})", "invalid type: null"},
      {R"({"profiles":[],"secrets":null})", ""},
      {R"({"profiles":[],"profiles":[]})", "duplicate field `profiles`"},
      {R"({"profiles":[]} x)", "trailing characters"},
      {"{\"profiles\":[]}\n\t ", ""},
      {R"({"profiles":[{"profile":{"id":"x","name":"n","protocol":"sftp","host":"h","port":22,"username":"u"},"updated_at":1}]})",
       "missing field `auth`"},
      {R"({"profiles":[{"profile":{"id":"x","name":"n","protocol":"ftp","host":"h","port":70000,"username":"u","auth":{"type":"anonymous"}},"updated_at":1}]})",
       "invalid value"},
      {R"({"profiles":[{"profile":{"id":"x","name":"n","protocol":"sftp","host":"h","port":22,"username":"u","auth":{"type":"agent"}}}]})",
       "missing field `updated_at`"},
  };
  for (const auto& c : cases) {
    auto opened = Bundle::open(seal_text(c.payload, kPass), kPass);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << c.payload << ": " << opened.error().display();
      continue;
    }
    ASSERT_FALSE(opened) << c.payload;
    EXPECT_TRUE(opened.error().is(CoreError::Kind::Database)) << c.payload;
    // Looks for a fragment, so the reader may add a position or other detail around it.
    EXPECT_NE(opened.error().text().find(c.error), std::string::npos) << c.payload << ": " << opened.error().text();
  }
}

// Unlike the repeated profiles field, which is refused, a repeated key inside deleted or secrets
// overwrites: q ends as 2 and profile:x as "b". Unknown keys are skipped at each level, nested
// values included.
TEST(SealedFile, UnknownKeysAreSkippedDefaultsFilledAndARepeatedMapKeyKeepsItsLastValue) {
  const std::string payload =
      R"({"version":3,"profiles":[{"extra":{"a":[1]},"profile":{"id":"x","name":"n","protocol":"sftp","host":"h","port":22,)"
      R"("username":"u","auth":{"type":"key_file","path":"/k","why":1},"colour":"red","proxy":{"kind":"socks5","host":"p","port":1080}},)"
      R"("updated_at":7}],"deleted":{"q":1,"q":2},"secrets":{"profile:x":"a","profile:x":"b"}})";
  auto opened = Bundle::open(seal_text(payload, kPass), kPass);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_EQ(opened->profiles.size(), 1u);
  const Profile& p = opened->profiles[0].profile;
  EXPECT_FALSE(p.favorite);
  EXPECT_FALSE(p.managed);
  EXPECT_EQ(p.keep_deleted_days, 0u);
  EXPECT_FALSE(p.folder);
  ASSERT_TRUE(p.proxy);
  // The proxy object is present but gives no username, so that field must be absent rather than an
  // empty string.
  EXPECT_FALSE(p.proxy->username);
  EXPECT_EQ(opened->profiles[0].updated_at, 7);
  EXPECT_EQ(opened->deleted, (std::map<std::string, std::int64_t>{{"q", 2}}));
  ASSERT_TRUE(opened->secrets);
  EXPECT_EQ(opened->secrets->at("profile:x"), "b");
}

// The file as Debian's argon2-cffi and cryptography write and read it (tests/core/sitesync/sealed_file.py).
const std::string kOtherImplementation = std::string(JYR_SOURCE_DIR) + "/tests/core/sitesync/sealed_file.py";

// The temporary stream is closed at the end of the statement, so the bytes are on disk before a
// child process opens the file. Binary mode keeps them unchanged.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SealedFile, AnotherImplementationOpensWhatThisOneSealsAndSealsWhatItOpens) {
  jyr_test::TempDir dir{"jyr-sealed"};
  const Bundle b = sample();

  auto sealed = b.seal(kPass);
  ASSERT_TRUE(sealed);
  write_bytes(dir / "ours.dat", std::string(sealed->begin(), sealed->end()));
  auto [status, payload] = jyr_test::finish_process(
      jyr_test::start_process({"/usr/bin/python3", kOtherImplementation, "open", kPass, (dir / "ours.dat").string()}));
  // Stops on a failed run, with the script's output as the message, before that output is compared
  // as a payload.
  ASSERT_EQ(status, 0) << payload;
  // An exact comparison: the script must print the payload as it was decrypted, without a newline
  // of its own.
  EXPECT_EQ(payload, b.payload());

  write_bytes(dir / "payload.json", b.payload());
  auto [sealed_status, out] = jyr_test::finish_process(jyr_test::start_process(
      {"/usr/bin/python3", kOtherImplementation, "seal", kPass, (dir / "payload.json").string(), (dir / "theirs.dat").string()}));
  ASSERT_EQ(sealed_status, 0) << out;
  const std::string theirs = read_bytes(dir / "theirs.dat");
  // The size check shows that the other program uses the same layout, with no extra header or
  // padding.
  ASSERT_EQ(theirs.size(), b.payload().size() + 52);
  auto opened = Bundle::open(Bytes(theirs.begin(), theirs.end()), kPass);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, b);
  // Opening with another passphrase must fail for this file too, so the success above did depend
  // on the key.
  EXPECT_EQ(Bundle::open(Bytes(theirs.begin(), theirs.end()), "another passphrase").error(),
            CoreError::auth("wrong sync passphrase, or the sync file was changed"));
}

}  // namespace
