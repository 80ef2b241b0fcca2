#pragma once

// The walk of a search by name, kind, size and time below one folder of any backend.
//
//   auto matcher = search::NameMatcher::build(query.name);     // Invalid "search pattern: {}"
//   auto end = search::walk(fs, "/srv/www", query, *matcher, token, [&](search::Batch batch) {
//     send(batch);                                           // one per folder listed
//   });
//
// The walk is depth first: a folder's subfolders in ascending byte order of their paths, each
// one's whole subtree before the next. Hidden entries are passed over unless asked for, only
// entries of kind dir are entered (links never), and the names of `skip_dirs` are not entered
// (compared ignoring ASCII case). Results stop at kResultLimit. Memory holds the pending
// folders, one listing and one batch.
//
// Entries that a faulty or hostile server could send and that would not stand for a child of the
// listed folder (an unsafe name: empty, ".", "..", with a separator, NUL, CR or LF; or a path
// that is the folder's own) are dropped: they are never results and never entered. A subfolder
// whose path does not lie below the folder listed is not entered either, so a listing can
// never lead the walk round in circles.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/regex.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::search {

// Results of one search, all batches together.
inline constexpr std::size_t kResultLimit = 5000;

// What to look for. Every member may be absent from the JSON query.
struct Query {
  std::string name;                        // pattern; blank matches every name
  std::optional<fs::EntryKind> kind;       // only this kind
  std::optional<std::uint64_t> min_size;   // bytes, inclusive (files only)
  std::optional<std::uint64_t> max_size;   // bytes, inclusive (files only)
  std::optional<std::int64_t> modified_after;   // Unix seconds, inclusive
  std::optional<std::int64_t> modified_before;  // Unix seconds, inclusive
  bool include_hidden = false;
  std::vector<std::string> skip_dirs;      // folder names never entered

  friend bool operator==(const Query&, const Query&) = default;
};

// The name test of a query, compiled once: a case-insensitive glob over the whole name when the
// trimmed pattern holds "*" or "?", else a case-insensitive "contains" of the pattern as text.
class NameMatcher {
 public:
  // Surrounding Unicode white space is removed first; nothing left gives a matcher that takes
  // every name. Invalid "search pattern: {}" when the expression does not compile.
  static Result<NameMatcher> build(std::string_view pattern);

  bool matches(std::string_view name) const { return !regex_ || regex_->test(name); }
  // The expression tried ("(?i)^.*\\.txt$"), empty when every name passes.
  const std::string& expression() const { return expression_; }

 private:
  NameMatcher() = default;
  std::string expression_;
  std::optional<regex::Regex> regex_;
};

// The expression of a pattern as NameMatcher::build makes it (already trimmed).
std::string pattern_expression(std::string_view trimmed);

// True when the entry passes the query's kind, name, size and time tests, in that order.
bool is_result(const Query& query, const NameMatcher& matcher, const fs::Entry& entry);

// True when `name` equals one of `skip_dirs`: ASCII letters without regard to case, every other
// byte exactly.
bool is_skipped_dir(const std::vector<std::string>& skip_dirs, std::string_view name);

// The results of one folder just listed.
struct Batch {
  std::vector<fs::Entry> found;   // in listing order; may be empty
  std::uint64_t folders_scanned = 0;  // folders listed so far, this one included
  std::string current;            // the folder just listed
};

// How a walk ended.
struct WalkEnd {
  std::vector<std::string> errors;  // "{folder}: {error}" for folders that could not be listed
  std::optional<CoreError> error;   // the place itself could not be listed
  bool cancelled = false;
  std::uint64_t found = 0;          // results in all batches
};

// Walks from `place` (used as given). The token is looked at before each folder is taken, so a
// listing under way finishes and sends its batch first. A cancelled walk reports no errors.
WalkEnd walk(fs::FileSystem& fs, std::string_view place, const Query& query, const NameMatcher& matcher,
             const runtime::CancelToken& cancel, const std::function<void(Batch&&)>& on_batch);

}  // namespace jyr_core::search
