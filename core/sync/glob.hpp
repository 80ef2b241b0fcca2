#pragma once

// Name patterns with "*" and "?", as the users type them into leave-out lists: the folder sync's
// exclude list and the watched folders' rules share this one helper.
//
//   auto filters = sync::compile_name_filters(options.exclude, sync::BlankPattern::Ignored);
//   if (sync::any_matches(filters, entry.name)) continue;      // left out
//
// A filter is tested against one name (a single path component), never against a path, and
// matches the whole name without regard to case: "*.TMP" leaves out "notes.tmp"; a pattern
// that holds "/" never matches.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jyr_core::sync {

// What a pattern that is blank once trimmed gives.
enum class BlankPattern {
  Ignored,         // no filter: the pattern is left out (folder sync exclude lists)
  MatchesNothing,  // the filter "(?i)^$", which matches no name (watch rules)
};

// A compiled name pattern. Copies share the compiled form; matching is safe from any thread.
class NameFilter {
 public:
  // True when the whole name matches. A name that is not valid UTF-8 is matched byte for byte
  // where it is valid. A match that runs into the engine's limits counts as a match: a name that
  // cannot be tested is left out rather than worked on.
  bool matches(std::string_view name) const;
  // The regular expression the pattern became ("(?i)^.*\.tmp$").
  const std::string& expression() const;

  struct Compiled;

 private:
  friend std::optional<NameFilter> compile_name_expression(std::string expression);
  explicit NameFilter(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// The expression of a pattern (trimmed of Unicode white space first): "(?i)^", then each
// character in order, "*" as ".*" (a run of them as one), "?" as ".", every other ASCII
// punctuation character escaped with a backslash and everything else as it stands, then "$".
std::string glob_expression(std::string_view pattern);

// Compiles a regular expression as a name filter (caseless where it asks for it, Unicode
// properties, "$" only at the very end); none when it does not compile.
std::optional<NameFilter> compile_name_expression(std::string expression);

// The filter of one pattern: none when the expression does not compile, and for a blank
// pattern what `blank` says.
std::optional<NameFilter> glob_to_regex(std::string_view pattern, BlankPattern blank = BlankPattern::Ignored);

// The filters of a list of patterns, in order, leaving out the patterns that give none.
std::vector<NameFilter> compile_name_filters(const std::vector<std::string>& patterns, BlankPattern blank);

// True when any of the filters matches the name.
bool any_matches(const std::vector<NameFilter>& filters, std::string_view name);

}  // namespace jyr_core::sync
