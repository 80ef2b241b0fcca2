/*
 * Turns directive text into a list ordered by target length and answers, per record, whether a
 * level passes. Parsing feeds each item through add(), which keeps the order and the lowest level
 * current, so enabled() can stop at its first match. target_kept() is a separate fixed rule that
 * log.cpp applies together with the filter.
 */
#include "core/log/filter.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace jyr_core::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


std::optional<int> parse_level(std::string_view s) {
  // The index is the result, so the order must match Level; "off" gives 5, equal to kOff and above
  // Error (4), so no record reaches it.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i)
    if (ascii::iequals(s, kNames[i])) return i;
  return std::nullopt;
}

}  // namespace

void Filter::add(std::string target, int min_level) {
  auto same = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) { return d.target == target; });
  if (same != directives_.end()) {
    same->min_level = min_level;
  } else {
    directives_.push_back({std::move(target), min_level});
  }
  // Distinct targets of equal length never both match one record, so order among them is free.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Recomputed from scratch because a replaced directive can raise the bound: "debug,error" moves
  // it from 1 to 4.
  lowest_ = kOff;
  for (const auto& d : directives_) lowest_ = std::min(lowest_, d.min_level);
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  // pos may equal the size, as after "info,", where substr yields an empty item; one past it,
  // substr would throw.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      f.add({}, *level);
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    f.add(std::string(target), *level);
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.add({}, static_cast<int>(Level::Info));
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return info();
  std::string_view raw(value);
  if (!text::is_valid_utf8(raw)) return info();
  auto parsed = parse(raw);
  return parsed ? std::move(*parsed) : info();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // With "info,libssh=error", an Info record from libssh meets the longer target first and fails 2
  // >= 4; the bare "info" is not consulted.
  for (const auto& d : directives_)
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.min_level;
  return false;
}

bool target_kept(Level level, std::string_view target) {
  if (target.starts_with(kOwnTargetPrefix)) return true;
  if (target.starts_with(kSshTarget) || target.starts_with(kFtpTarget)) return level >= Level::Info;
  return false;
}

}  // namespace jyr_core::log
