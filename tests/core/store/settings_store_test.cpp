/*
 * Checks how the settings record is loaded and saved as one JSON row under the key 'app'. Loading
 * falls back to defaults when there is no row or its text cannot be parsed, and raises old limits
 * in the returned record without rewriting the row. Unparsable text is copied to the meta table,
 * so a later save does not destroy it. Saving checks the limits before it writes. Tests place raw
 * text with put_row and compare both the loaded record and the stored text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/sinks.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/core/store/store_fixture.hpp"

using namespace jyr_core;
using jyr_core::store::Connection;
using jyr_core::store::Row;
using jyr_core::store::Store;
using ::testing::HasSubstr;

namespace {

class SettingsStore : public store_test::StoreFixture {
 protected:
  // Stores the text as it is, without the limit checks or the formatting of save_settings, and
  // replaces the row a test wrote before.
  void put_row(const std::string& value) {
    auto done = store().with_conn([&](Connection& c) {
      return c.execute("INSERT OR REPLACE INTO settings(key, value) VALUES ('app', ?1)", value);
    });
    ASSERT_TRUE(done) << done.error().display();
  }

  // The table name is formatted into the SQL because a name cannot be a bound parameter; the key
  // is bound. An absent row gives nullopt, which callers can tell apart from an empty text.
  std::optional<std::string> text_of(const char* table, const char* key) const {
    auto got = store().with_conn([&](Connection& c) -> Result<std::optional<std::string>> {
      auto st = c.prepare(fmt::format("SELECT value FROM {} WHERE key = ?1", table));
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, key); !b) return fail(b.error());
      return st->query_optional([](Row& r) { return r.get<std::string>(0); });
    });
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  std::optional<std::string> row_text() const { return text_of("settings", "app"); }
  std::optional<std::string> backup_text() const { return text_of("meta", store::kSettingsBackupKey); }

  int settings_rows() const { return count_rows("settings"); }
};

// Fills the nested lists and optional parts so that a round trip covers them too. The limits stay
// within the accepted range and limits_version stays at the default 1, so loading does not change
// the record.
Settings realistic() {
  Settings s = Settings::defaults();
  s.max_concurrent = 8;
  s.theme = Theme::Dark;
  s.ai_connections = {{"a1", "Claude", AiProvider::Anthropic, "https://api.example.com", "model-x"}};
  s.ai_active = "a1";
  s.watches = {{"w1", "/home/ana/site", "p-1", "/var/www", true, {"*.tmp"}}};
  s.remote_access = RemoteAccess{true, {{"Docs", "/home/ana/Docs", true}}};
  return s;
}

}  // namespace

TEST_F(SettingsStore, NoRowGivesTheDefaultRecord) {
  auto loaded = store::load_settings(store());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, Settings::defaults());
  EXPECT_EQ(loaded->limits_version, 1u);
  EXPECT_EQ(loaded->max_concurrent, 10u);
  EXPECT_EQ(loaded->max_per_server, 6u);
  EXPECT_EQ(row_text(), std::nullopt);  // loading never writes the settings row
}

TEST_F(SettingsStore, SavedRecordReadsBackAndIsOneCompactRow) {
  ASSERT_TRUE(store::save_settings(store(), realistic()));
  Settings second = realistic();
  second.notify = false;
  ASSERT_TRUE(store::save_settings(store(), second));
  EXPECT_EQ(settings_rows(), 1);
  // The stored text must equal the output of write_settings exactly, and the row count of 1 shows
  // that the second save replaced the first.
  EXPECT_EQ(row_text(), write_settings(second));
  auto loaded = store::load_settings(store());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, second);
}

// A record without limitsVersion counts as version 0. There the pair 4 and 2 becomes 10 and 6, but
// 4 and 3 is kept, so both values must match before either is raised. From version 1 on, 4 and 2
// is left alone, and version 2 is not lowered to 1.
TEST_F(SettingsStore, LimitsMigrationAppliesToVersionZeroOnly) {
  struct Case {
    const char* stored;
    std::uint64_t concurrent, per_server;
    std::uint32_t version;
  };
  const Case cases[] = {
      {"{}", 10, 6, 1},
      {R"({"maxConcurrent":4,"maxPerServer":2})", 10, 6, 1},
      {R"({"maxConcurrent":4,"maxPerServer":2,"limitsVersion":0})", 10, 6, 1},
      {R"({"maxConcurrent":4,"maxPerServer":3,"limitsVersion":0})", 4, 3, 1},
      {R"({"maxConcurrent":4,"maxPerServer":2,"limitsVersion":1})", 4, 2, 1},
      {R"({"maxConcurrent":4,"maxPerServer":2,"limitsVersion":2})", 4, 2, 2},
      {" \n\t{\"maxConcurrent\":7} \n", 7, 6, 1},
  };
  for (const auto& c : cases) {
    put_row(c.stored);
    auto loaded = store::load_settings(store());
    ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().display();
    EXPECT_EQ(loaded->max_concurrent, c.concurrent) << c.stored;
    EXPECT_EQ(loaded->max_per_server, c.per_server) << c.stored;
    EXPECT_EQ(loaded->limits_version, c.version) << c.stored;
    EXPECT_EQ(row_text(), c.stored);  // the row keeps its text until the next save
  }
}

TEST_F(SettingsStore, UnreadableRowLoadsAsDefaultsAndIsKeptInMeta) {
  // In order: text that is not JSON, JSON whose entries lack required fields, a valid object
  // followed by extra text, and an object that repeats a key.
  const std::string unreadable[] = {
      "not json",
      R"({"watches":[{"id":"w","profileId":"p","remotePath":"/r"}],"aiConnections":[{"id":"a"}]})",
      R"({"theme":"dark"} x)",
      R"({"theme":"dark","theme":"light"})",
  };
  for (const auto& text : unreadable) {
    put_row(text);
    // A new capture for each text, so the count of one warning belongs to this round alone.
    log::ScopedCapture capture;
    auto loaded = store::load_settings(store());
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(*loaded, Settings::defaults()) << text;
    // The kept copy is the newest unreadable text; each round replaces the one from the round
    // before.
    EXPECT_EQ(backup_text(), text);
    EXPECT_EQ(row_text(), text);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "jyr_core::store");
    EXPECT_THAT(records[0].message, HasSubstr("settings_unreadable_backup"));
    // A second load finds the same text already kept and does not warn again.
    ASSERT_TRUE(store::load_settings(store()));
    EXPECT_EQ(backup_text(), text);
    EXPECT_EQ(capture.records().size(), 1u);
  }
}

TEST_F(SettingsStore, SaveAfterAnUnreadableRowLeavesTheKeptText) {
  const std::string lost = R"({"aiConnections":[{"id":"a1","name":"n","provider":"anthropic","baseUrl":"u"}],)"
                           R"("watches":[{"id":"w","localPath":"/l","profileId":"p","remotePath":"/r"}]})";
  put_row(lost);
  auto loaded = store::load_settings(store());
  ASSERT_TRUE(loaded);
  // Saving the loaded defaults overwrites the only row, so from here on the copy in meta is the
  // last place that holds the lost text.
  ASSERT_TRUE(store::save_settings(store(), *loaded));
  EXPECT_EQ(row_text(), write_settings(Settings::defaults()));
  EXPECT_EQ(backup_text(), lost);
  log::ScopedCapture capture;
  ASSERT_TRUE(store::load_settings(store()));
  EXPECT_EQ(backup_text(), lost);  // a readable row does not touch the kept text
  EXPECT_TRUE(capture.records().empty());
}

// The bytes spell {}, which would load as text. The error is about the column type, so there is no
// fallback to defaults as there is for unreadable text.
TEST_F(SettingsStore, BlobValueIsADatabaseError) {
  auto done = store().with_conn([](Connection& c) {
    return c.execute("INSERT INTO settings(key, value) VALUES ('app', ?1)", store::Blob{{'{', '}'}});
  });
  ASSERT_TRUE(done) << done.error().display();
  auto loaded = store::load_settings(store());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(CoreError::Kind::Database));
}

TEST_F(SettingsStore, LimitChecksRefuseBeforeTheRowIsTouched) {
  struct Case {
    std::uint64_t concurrent, per_server;
    std::uint32_t attempts;
    const char* refusal;  // null when stored
  };
  // 100 is the highest accepted value for both transfer limits and 101 is refused, while attempts
  // has no upper bound short of its 32-bit type. The case with 0 and 500 breaks both rules and
  // shows that the lower bound is checked first.
  const Case cases[] = {
      {100, 100, 1, nullptr},
      {1, 1, 1000, nullptr},
      {1, 1, 4294967295u, nullptr},
      {101, 6, 5, "at most 100 simultaneous transfers"},
      {10, 101, 5, "at most 100 simultaneous transfers"},
      {10, 6, 0, "limits must be at least 1"},
      {0, 500, 5, "limits must be at least 1"},
      {10, 0, 5, "limits must be at least 1"},
  };
  for (const auto& c : cases) {
    // Resets the row in each round, so a case that was stored does not become the starting point
    // of the next.
    ASSERT_TRUE(store::save_settings(store(), realistic()));
    const auto before = row_text();
    Settings s = realistic();
    s.max_concurrent = c.concurrent;
    s.max_per_server = c.per_server;
    s.max_attempts = c.attempts;
    auto saved = store::save_settings(store(), s);
    if (!c.refusal) {
      ASSERT_TRUE(saved) << saved.error().display();
      EXPECT_EQ(store::load_settings(store()), s);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().is(CoreError::Kind::Invalid));
      EXPECT_EQ(saved.error().text(), c.refusal);
      // A refused save must leave the earlier text byte for byte as it was.
      EXPECT_EQ(row_text(), before);
    }
  }
}

// Saving writes 4 and 2 with version 0 unchanged; only the record returned by load_settings shows
// 10, 6 and version 1.
TEST_F(SettingsStore, VersionZeroRecordIsStoredAsGivenAndMigratedOnLoad) {
  Settings s = realistic();
  s.limits_version = 0;
  s.max_concurrent = 4;
  s.max_per_server = 2;
  ASSERT_TRUE(store::save_settings(store(), s));
  EXPECT_THAT(*row_text(), HasSubstr(R"("limitsVersion":0)"));
  auto loaded = store::load_settings(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->limits_version, 1u);
  EXPECT_EQ(loaded->max_concurrent, 10u);
  EXPECT_EQ(loaded->max_per_server, 6u);
}
