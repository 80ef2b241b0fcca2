#pragma once

// The records of one exchange with a language model, as they cross the command boundary:
//
//   ChatMsg  {"role", "blocks": [Block...], "raw": any JSON (absent or null: none)}
//   Block    {"type":"text","text"} | {"type":"tool_call","id","name","input"}
//            | {"type":"tool_result","id","content","is_error" (default false)}
//   ToolDef  {"name", "description", "parameters": any JSON (null accepted)}
//   ChatReply{"blocks", "raw" (null when none), "stop": "end"|"tool"|"max_tokens"|"refusal", "model"}
//
// The keys are snake_case inside the camelCase command arguments. Reading is strict (the
// reader's "missing field", "duplicate field", invalid type and unknown variant messages); the
// model call translates these records to each provider's wire format and back.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/json.hpp"

namespace jyr_transfer_lib::ai {

using jyr_core::Json;
using jyr_core::Result;

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

// The model asks for the tool `name` with the arguments `input`; `id` is the provider's id.
struct ToolCallBlock {
  std::string id;
  std::string name;
  Json input;
  friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};

// The outcome of the tool call with the same id: its output, or its error text.
struct ToolResultBlock {
  std::string id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

using Block = std::variant<TextBlock, ToolCallBlock, ToolResultBlock>;

struct ChatMsg {
  // Any text; only exactly "assistant" is a model turn.
  std::string role;
  std::vector<Block> blocks;
  // The provider's own content of a model turn, sent back to an Anthropic service unchanged.
  std::optional<Json> raw;
};

struct ToolDef {
  std::string name;
  std::string description;
  // The JSON Schema of the tool's input, passed on unchanged.
  Json parameters;
};

struct ChatReply {
  std::vector<Block> blocks;  // Text and ToolCall only
  Json raw;                   // null when none
  std::string stop;           // "end", "tool", "max_tokens" or "refusal"
  std::string model;          // as the service named it, empty when it named none
};

// The model turn's role.
inline constexpr std::string_view kAssistantRole = "assistant";

// The blocks of one message, read strictly from a JSON array.
Result<std::vector<Block>> read_blocks(const Json& value);

}  // namespace jyr_transfer_lib::ai

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::TextBlock> {
  using T = jyr_transfer_lib::ai::TextBlock;
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::ToolCallBlock> {
  using T = jyr_transfer_lib::ai::ToolCallBlock;
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("input", &T::input)};
};

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::ToolResultBlock> {
  using T = jyr_transfer_lib::ai::ToolResultBlock;
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("content", &T::content),
                                            field("is_error", &T::is_error, defaulted)};
};

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::Block> {
  static constexpr std::string_view name = "Block";
  static constexpr std::string_view tag = "type";
  static constexpr auto names = names_of("text", "tool_call", "tool_result");
};

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::ChatMsg> {
  using T = jyr_transfer_lib::ai::ChatMsg;
  static constexpr std::string_view name = "ChatMsg";
  static constexpr auto fields = std::tuple{field("role", &T::role), field("blocks", &T::blocks),
                                            field("raw", &T::raw, optional)};
};

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::ToolDef> {
  using T = jyr_transfer_lib::ai::ToolDef;
  static constexpr std::string_view name = "ToolDef";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("description", &T::description),
                                            field("parameters", &T::parameters)};
};

template <>
struct jyr_core::json::Describe<jyr_transfer_lib::ai::ChatReply> {
  using T = jyr_transfer_lib::ai::ChatReply;
  static constexpr std::string_view name = "ChatReply";
  static constexpr auto fields = std::tuple{field("blocks", &T::blocks), field("raw", &T::raw), field("stop", &T::stop),
                                            field("model", &T::model)};
};
