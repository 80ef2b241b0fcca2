/*
 * Turns name patterns into anchored, caseless regular expressions and tests names against them. A
 * pattern is trimmed, translated and compiled into a filter; one that gives no filter drops out of
 * the list without an error, and a list matches as soon as one filter does.
 */
#include "core/sync/glob.hpp"

// Must stand before the include: pcre2.h uses it to choose the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace jyr_core::sync {

namespace {

// A name is at most a few hundred bytes; a limit this size stops a pattern of many stars from
// backtracking for long without ever refusing a real name.
constexpr std::uint32_t kMatchLimit = 200000;

// Bytes from 0x80 up are not punctuation, so multi-byte UTF-8 characters pass into the expression
// without a backslash between their bytes.
bool is_ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

}  // namespace

struct NameFilter::Compiled {
  std::string expression;
  regex::Regex re;
};

bool NameFilter::matches(std::string_view name) const {
  // Declared outside the branch because name may view it until the match is done.
  std::string repaired;
  if (!text::is_valid_utf8(name)) {
    repaired = text::lossy_utf8(name);
    name = repaired;
  }
  return compiled_->re.match(name).value_or(true);  // limits or an engine failure: leave the name out
}

const std::string& NameFilter::expression() const { return compiled_->expression; }

// For example, "a**b?.c" becomes "(?i)^a.*b.\.c$".
std::string glob_expression(std::string_view pattern) {
  pattern = text::trim_unicode(pattern);
  std::string out = "(?i)^";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      if (i == 0 || pattern[i - 1] != '*') out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      if (is_ascii_punct(c)) out += '\\';
      out += c;
    }
  }
  out += '$';
  return out;
}

std::optional<NameFilter> compile_name_expression(std::string expression) {
  // Without PCRE2_DOLLAR_ENDONLY, "$" would also match before a final newline, so "*.tmp" would
  // accept a name ending in ".tmp" and a newline.
  auto re = regex::Regex::compile(expression, PCRE2_DOLLAR_ENDONLY, kMatchLimit);
  if (!re) return std::nullopt;
  return NameFilter(std::make_shared<NameFilter::Compiled>(NameFilter::Compiled{std::move(expression), std::move(*re)}));
}

std::optional<NameFilter> glob_to_regex(std::string_view pattern, BlankPattern blank) {
  if (text::trim_unicode(pattern).empty() && blank == BlankPattern::Ignored) return std::nullopt;
  return compile_name_expression(glob_expression(pattern));
}

std::vector<NameFilter> compile_name_filters(const std::vector<std::string>& patterns, BlankPattern blank) {
  std::vector<NameFilter> filters;
  filters.reserve(patterns.size());
  for (const auto& p : patterns) {
    if (auto f = glob_to_regex(p, blank)) filters.push_back(std::move(*f));
  }
  return filters;
}

bool any_matches(const std::vector<NameFilter>& filters, std::string_view name) {
  for (const auto& f : filters) {
    if (f.matches(name)) return true;
  }
  return false;
}

}  // namespace jyr_core::sync
