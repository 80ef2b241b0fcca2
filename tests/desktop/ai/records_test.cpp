// The chat records as they cross the command boundary: strict reading with the reader's
// messages, and the reply's written form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "desktop/ai/records.hpp"

namespace ai = jyr_transfer_lib::ai;
using jyr_core::Json;

namespace {

// One row of the table below. `error` is compared as a prefix, so text that the reader puts after
// it does not matter.
struct ReadCase {
  const char* what;
  const char* text;
  const char* error;  // empty: reads
};

// Decodes the text as a whole list and folds the result into one string: nothing when it reads,
// the reader's message when it does not. The decoded values are dropped here;
// ReadValuesKeepTheirDefaultsAndRawValues looks at those.
std::string read_messages(const char* text) {
  auto r = jyr_core::json::decode<std::vector<ai::ChatMsg>>(text);
  return r ? "" : r.error().message;
}

TEST(ChatRecords, MessagesReadStrictlyWithTheReadersMessages) {
  // The two `tool_call` rows belong together: an `input` of null counts as present, while a
  // missing one is an error. `raw` is looser and may be absent or null.
  const ReadCase cases[] = {
      {"no raw", R"([{"role":"user","blocks":[{"type":"text","text":"hi"}]}])", ""},
      {"raw null", R"([{"role":"assistant","blocks":[],"raw":null}])", ""},
      {"unknown keys, also inside a block", R"([{"role":"x","blocks":[{"type":"text","text":"a","is_error":true}],"extra":1}])", ""},
      {"tool_call with null input", R"([{"role":"assistant","blocks":[{"type":"tool_call","id":"1","name":"n","input":null}]}])", ""},
      {"tool_call without input", R"([{"role":"assistant","blocks":[{"type":"tool_call","id":"1","name":"n"}]}])", "missing field `input`"},
      {"no blocks", R"([{"role":"user"}])", "missing field `blocks`"},
      {"block without type", R"([{"role":"user","blocks":[{"text":"a"}]}])", "missing field `type`"},
      {"unknown block type", R"([{"role":"user","blocks":[{"type":"image"}]}])",
       "unknown variant `image`, expected one of `text`, `tool_call`, `tool_result`"},
      {"role twice", R"([{"role":"user","role":"assistant","blocks":[]}])", "duplicate field `role`"},
      {"message of wrong type", R"(["hello"])", "invalid type: string \"hello\", expected struct ChatMsg"},
      {"blocks not a list", R"([{"role":"user","blocks":{}}])", "invalid type: map, expected a sequence"},
      {"text of wrong type", R"([{"role":"user","blocks":[{"type":"text","text":5}]}])",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got = read_messages(c.text);
    // Every string starts with the empty string, so the prefix test alone would let any error pass
    // for a row that must read. Such rows are therefore compared for equality.
    if (*c.error == '\0') {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
    }
  }
}

TEST(ChatRecords, ReadValuesKeepTheirDefaultsAndRawValues) {
  auto msgs = jyr_core::json::decode<std::vector<ai::ChatMsg>>(
      R"([{"role":"user","blocks":[{"type":"tool_result","id":"a","content":"c"}]},
          {"role":"assistant","blocks":[],"raw":[{"type":"thinking","thinking":"t"}]},
          {"role":"assistant","blocks":[],"raw":null}])");
  ASSERT_TRUE(msgs) << msgs.error().message;
  // The block in the text has no `is_error`, so the false here is the default that the reader
  // fills in.
  EXPECT_EQ(std::get<ai::ToolResultBlock>((*msgs)[0].blocks[0]), (ai::ToolResultBlock{"a", "c", false}));
  EXPECT_FALSE((*msgs)[0].raw);
  ASSERT_TRUE((*msgs)[1].raw);
  // The text has `type` before `thinking`. Sorted keys would swap the two, so this equality also
  // shows that the raw value keeps the order it was read in.
  EXPECT_EQ((*msgs)[1].raw->dump(), R"([{"type":"thinking","thinking":"t"}])");
  EXPECT_FALSE((*msgs)[2].raw);
}

TEST(ChatRecords, ToolDefsNeedParametersButAcceptNull) {
  // As with the `input` of a tool call, null satisfies a required field and only its absence is
  // refused.
  EXPECT_TRUE((jyr_core::json::decode<std::vector<ai::ToolDef>>(R"([{"name":"a","description":"d","parameters":null}])")));
  auto missing = jyr_core::json::decode<std::vector<ai::ToolDef>>(R"([{"name":"a","description":"d"}])");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `parameters`")) << missing.error().message;
  auto wrong = jyr_core::json::decode<std::vector<ai::ToolDef>>(R"([7])");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("invalid type: integer `7`, expected struct ToolDef")) << wrong.error().message;
}

TEST(ChatRecords, AReplyIsWrittenInItsDeclaredOrderWithRawAsNull) {
  ai::ChatReply reply{{ai::TextBlock{"hi"}, ai::ToolCallBlock{"t1", "list_folder", Json{{"path", "/"}}}}, nullptr, "tool", ""};
  // The whole text is compared, so moving a member changes the result. An empty `raw` is written
  // as null and an empty `model` as "", neither is left out.
  EXPECT_EQ(jyr_core::json::write_text(reply),
            R"({"blocks":[{"type":"text","text":"hi"},{"type":"tool_call","id":"t1","name":"list_folder","input":{"path":"/"}}],)"
            R"("raw":null,"stop":"tool","model":""})");
  // Held as the variant and not as the plain struct, since the `type` tag in the text tells the
  // alternatives apart.
  ai::Block result = ai::ToolResultBlock{"t1", "out", true};
  EXPECT_EQ(jyr_core::json::write_text(result), R"({"type":"tool_result","id":"t1","content":"out","is_error":true})");
}

}  // namespace
