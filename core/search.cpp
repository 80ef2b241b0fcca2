/*
 * Searches a folder tree by listing one folder at a time from an explicit stack instead of
 * recursing. A pattern is compiled once into a NameMatcher, and walk tests each eligible entry
 * with is_result, handing over one batch per folder it could list. A failure on the starting place
 * ends the search, while failures further down are collected and the walk goes on.
 */
#include "core/search.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/fs/walk_guard.hpp"
#include "core/text.hpp"

namespace jyr_core::search {

namespace {

// `path` lies strictly below `folder` in the backend's path form.
bool lies_below(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder) || path.size() <= folder.size()) return false;
  // The separator check keeps /ab/x from counting as below /a; a folder such as / already ends
  // with one.
  return folder.ends_with('/') || path[folder.size()] == '/';
}

}  // namespace

// Without wildcards the escaped text is left unanchored; with them the expression is anchored at
// both ends. For example, a*b? becomes (?i)^a.*b.$ with the literal pieces escaped.
std::string pattern_expression(std::string_view trimmed) {
  if (trimmed.empty()) return {};
  std::string out = "(?i)";
  if (trimmed.find_first_of("*?") == std::string_view::npos) return out + regex::escape(trimmed);
  out += '^';
  std::size_t start = 0;
  // Runs one step past the end so that the literal text after the last wildcard is added too.
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i < trimmed.size() && trimmed[i] != '*' && trimmed[i] != '?') continue;
    out += regex::escape(trimmed.substr(start, i - start));
    if (i < trimmed.size()) out += trimmed[i] == '*' ? ".*" : ".";
    start = i + 1;
  }
  out += '$';
  return out;
}

Result<NameMatcher> NameMatcher::build(std::string_view pattern) {
  NameMatcher m;
  m.expression_ = pattern_expression(text::trim_unicode(pattern));
  // A blank pattern is valid and leaves the matcher without a regex.
  if (m.expression_.empty()) return m;
  auto re = regex::Regex::compile(m.expression_);
  if (!re) return fail(CoreError::invalid(fmt::format("search pattern: {}", re.error())));
  m.regex_.emplace(std::move(*re));
  return m;
}

bool is_result(const Query& query, const NameMatcher& matcher, const fs::Entry& entry) {
  if (query.kind && entry.kind != *query.kind) return false;
  if (!matcher.matches(entry.name)) return false;
  // Either size bound rules out everything but files. Both bounds are inclusive, as are the date
  // bounds below, which reject entries without a modification time.
  if (query.min_size || query.max_size) {
    if (entry.kind != fs::EntryKind::File) return false;
    if (query.min_size && entry.size < *query.min_size) return false;
    if (query.max_size && entry.size > *query.max_size) return false;
  }
  if (query.modified_after || query.modified_before) {
    if (!entry.modified) return false;
    if (query.modified_after && *entry.modified < *query.modified_after) return false;
    if (query.modified_before && *entry.modified > *query.modified_before) return false;
  }
  return true;
}

bool is_skipped_dir(const std::vector<std::string>& skip_dirs, std::string_view name) {
  return std::any_of(skip_dirs.begin(), skip_dirs.end(),
                     [&](const std::string& skip) { return ascii::iequals(skip, name); });
}

WalkEnd walk(fs::FileSystem& fs, std::string_view place, const Query& query, const NameMatcher& matcher,
             const runtime::CancelToken& cancel, const std::function<void(Batch&&)>& on_batch) {
  WalkEnd end;
  fs::WalkGuard guard{std::string(place)};
  std::vector<std::string> pending{std::string(place)};
  std::uint64_t scanned = 0;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    if (cancel.is_cancelled()) {
      end.cancelled = true;
      end.errors.clear();
      return end;
    }
    auto entries = fs.list(folder);
    if (!entries) {
      if (folder == place) {
        end.error = std::move(entries.error());
        end.errors.clear();
        return end;
      }
      end.errors.push_back(fmt::format("{}: {}", folder, entries.error().display()));
      continue;
    }
    ++scanned;
    // A folder that repeats the ones above it is searched, but not entered further.
    const auto bounded = guard.enter(folder, *entries);
    if (!bounded) end.errors.push_back(fmt::format("{}: {}", folder, bounded.error().display()));
    Batch batch;
    std::vector<std::string> subfolders;
    for (auto& e : *entries) {
      if (!fs::is_safe_name(e.name) || !fs::is_child_entry(e, folder)) continue;
      // Skipping here also keeps the walk out of hidden folders, not just their names out of the
      // results.
      if (e.hidden && !query.include_hidden) continue;
      if (bounded && e.kind == fs::EntryKind::Dir && !is_skipped_dir(query.skip_dirs, e.name) &&
          lies_below(e.path, folder)) {
        // Copied, not moved, because the same entry may still be a result and is moved into the
        // batch below.
        subfolders.push_back(e.path);
      }
      if (end.found < kResultLimit && is_result(query, matcher, e)) {
        ++end.found;
        batch.found.push_back(std::move(e));
      }
    }
    std::sort(subfolders.begin(), subfolders.end());
    // Pushed in reverse because the stack pops from the back: with a and b, b goes in first and a
    // is searched next, along with its subfolders, before b.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
    batch.folders_scanned = scanned;
    batch.current = folder;
    // Called even when nothing matched, so the receiver still gets the scan count and current
    // folder.
    on_batch(std::move(batch));
    // Checked after the hand-over, so the batch holding the last permitted result is delivered
    // before the walk stops.
    if (end.found >= kResultLimit) break;
  }
  return end;
}

}  // namespace jyr_core::search
