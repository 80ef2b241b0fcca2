#include "core/records/conflict_policy.hpp"

#include <nlohmann/json.hpp>

#include "core/records/conflict_policy_json.hpp"

namespace jyr_core {

namespace {
constexpr const auto& kPolicyTexts = json::Describe<ConflictPolicy>::names;
}

std::string_view conflict_policy_text(ConflictPolicy policy) { return kPolicyTexts[static_cast<std::size_t>(policy)]; }

std::optional<ConflictPolicy> conflict_policy_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kPolicyTexts.size(); ++i)
    if (kPolicyTexts[i] == text) return static_cast<ConflictPolicy>(i);
  return std::nullopt;
}

Json serialize(ConflictPolicy policy) { return json::write(policy); }

Result<ConflictPolicy> deserialize_conflict_policy(const Json& value) { return json::read_value<ConflictPolicy>(value); }

Result<ConflictPolicy> deserialize_conflict_policy_text(std::string_view text) {
  return json::read<ConflictPolicy>(text);
}

}  // namespace jyr_core
