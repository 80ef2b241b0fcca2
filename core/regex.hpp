#pragma once

// One compiled PCRE2 expression over UTF-8 text, with Unicode properties and a match limit.
//
//   auto re = regex::Regex::compile("(?i)^.*\\.txt$");   // the compiler's message on failure
//   if (re && re->test(name)) ...
//
// Subjects that are not valid UTF-8 are matched as they are (PCRE2_MATCH_INVALID_UTF): a bad
// byte matches nothing but never fails the call. A match that needs more steps than the limit
// counts as no match. Safe for concurrent use; each thread keeps its own match data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace jyr_core::regex {

inline constexpr std::uint32_t kDefaultMatchLimit = 100'000;

class Regex {
 public:
  // Options are PCRE2 compile options added to UTF, UCP and MATCH_INVALID_UTF.
  static tl::expected<Regex, std::string> compile(std::string_view expression, std::uint32_t options = 0,
                                                  std::uint32_t match_limit = kDefaultMatchLimit);

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // True when the expression matches somewhere in the subject.
  bool test(std::string_view subject) const { return match(subject).value_or(false); }
  // The same, with none when the match could not be decided (a limit was reached).
  std::optional<bool> match(std::string_view subject) const;

 private:
  Regex() = default;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

// The text as an expression that matches exactly it: ASCII punctuation and spaces behind a
// backslash, control characters as \x{..}, letters, digits and other UTF-8 bytes as they are.
std::string escape(std::string_view text);

}  // namespace jyr_core::regex
