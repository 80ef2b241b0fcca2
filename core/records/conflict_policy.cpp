#include "core/records/conflict_policy.hpp"

#include <nlohmann/json.hpp>

namespace jyr_core {

namespace {
constexpr std::array<std::string_view, 5> kPolicyTexts{"ask", "overwrite", "skip", "rename", "overwrite_if_newer"};
}

std::string_view conflict_policy_text(ConflictPolicy policy) {
  return kPolicyTexts[static_cast<std::size_t>(policy)];
}

std::optional<ConflictPolicy> conflict_policy_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kPolicyTexts.size(); ++i)
    if (kPolicyTexts[i] == text) return static_cast<ConflictPolicy>(i);
  return std::nullopt;
}

Json serialize(ConflictPolicy policy) { return Json(std::string(conflict_policy_text(policy))); }

}  // namespace jyr_core
