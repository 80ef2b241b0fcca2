#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/conflict_policy.hpp"

using jyr_core::ConflictPolicy;
using jyr_core::deserialize_conflict_policy;
using jyr_core::deserialize_conflict_policy_text;
using jyr_core::Json;
using ::testing::HasSubstr;

TEST(ConflictPolicy, EveryValueRoundTripsAsItsPlainText) {
  const std::pair<ConflictPolicy, const char*> values[] = {{ConflictPolicy::Ask, "ask"},
                                                           {ConflictPolicy::Overwrite, "overwrite"},
                                                           {ConflictPolicy::Skip, "skip"},
                                                           {ConflictPolicy::Rename, "rename"},
                                                           {ConflictPolicy::OverwriteIfNewer, "overwrite_if_newer"}};
  for (const auto& [policy, text] : values) {
    const Json written = serialize(policy);
    EXPECT_EQ(written, Json(text));
    EXPECT_EQ(deserialize_conflict_policy(written), policy) << text;
    EXPECT_EQ(deserialize_conflict_policy_text(written.dump()), policy) << text;
  }
}

TEST(ConflictPolicy, TextAndValueReadersAgree) {
  struct Case {
    const char* text;
    std::optional<ConflictPolicy> expected;
  };
  const Case cases[] = {
      {R"("skip")", ConflictPolicy::Skip},
      {R"({"rename": null})", ConflictPolicy::Rename},
      {R"( { "overwrite_if_newer" : null } )", ConflictPolicy::OverwriteIfNewer},
      {R"("Skip")", std::nullopt},
      {R"(" skip")", std::nullopt},
      {R"("skip ")", std::nullopt},
      {R"("ski")", std::nullopt},
      {R"({"rename": 1})", std::nullopt},
      {R"({"rename": {}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"ask": null, "skip": null})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(0)", std::nullopt},
      {R"([])", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto from_text = deserialize_conflict_policy_text(std::string_view(c.text));
    auto from_value = deserialize_conflict_policy(Json::parse(c.text));
    if (c.expected) {
      EXPECT_EQ(from_text, *c.expected) << c.text;
      EXPECT_EQ(from_value, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(from_text) << c.text;
      EXPECT_FALSE(from_value) << c.text;
    }
  }
}

TEST(ConflictPolicy, TextSyntaxErrorsAreRefused) {
  for (const char* text : {R"({"rename" null})", R"({"rename": null)", R"({"rename": null,})", R"("skip)", ""}) {
    EXPECT_FALSE(deserialize_conflict_policy_text(std::string_view(text))) << text;
  }
}

TEST(ConflictPolicy, UnknownTextListsTheFiveTextsInOrder) {
  auto read = deserialize_conflict_policy_text(std::string_view(R"("newer")"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(jyr_core::CoreError::Kind::Database));
  EXPECT_THAT(read.error().text(), HasSubstr("newer"));
  EXPECT_THAT(read.error().text(), HasSubstr("`ask`, `overwrite`, `skip`, `rename`, `overwrite_if_newer`"));
}
