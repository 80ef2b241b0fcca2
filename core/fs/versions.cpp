/*
 * Keeps files and folders that are about to be overwritten or deleted by moving them into a
 * versions folder that mirrors the site's tree. The time and the reason are written into the kept
 * name, so there is no separate index: restore, the listings and tidy get everything back from
 * names and positions. keep and restore are each other's inverse and must agree on copy_name and
 * on the mirrored path. Root and folder are stored without a trailing slash, with "" standing for
 * the root "/", and the path comparisons rely on that.
 */
#include "core/fs/versions.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"

namespace jyr_core::fs::versions {

namespace {

constexpr std::string_view kDefaultFolder = ".jyr-versions";

// "/srv/www/" becomes "/srv/www", and "/" becomes "". or_root turns the empty text back into a
// path.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trim_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// The last component of a remote path: trailing '/' and '\' removed, then what follows the
// last '/' or '\' (the whole text when it has neither).
std::string_view last_component(std::string_view path) { return paths::file_name(path); }

// path is `prefix` itself or lies below it.
bool is_at_or_below(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // The prefix must end at a component border: "/srv/www2" is not below "/srv/www", but
  // "/srv/www/a" is.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// A missing path can be reported as the NotFound kind or as an Io error whose own kind is
// NotFound; both count.
bool is_not_found(const CoreError& e) {
  return e.is(CoreError::Kind::NotFound) || (e.is(CoreError::Kind::Io) && e.io_error().kind == IoKind::NotFound);
}

// A folder as kept here, without its trailing '/', back as a path: "" is the root "/".
std::string or_root(std::string_view dir) { return dir.empty() ? std::string("/") : std::string(dir); }

// The entries of a folder; none when it does not exist.
Result<std::vector<Entry>> list_if_present(FileSystem& fs, std::string_view dir) {
  auto entries = fs.list(dir);
  // The versions folder, or a mirrored subfolder, is first made by keep, so its absence just means
  // that nothing was kept there. Other errors are passed on.
  if (!entries && is_not_found(entries.error())) return std::vector<Entry>{};
  return entries;
}

KeptCopy kept_from(const Entry& entry, const CopyName& parsed, std::string original) {
  return KeptCopy{entry.path,
                  std::move(original),
                  parsed.name,
                  std::string(reason_text(parsed.reason)),
                  parsed.at,
                  entry.kind == EntryKind::Dir,
                  entry.size};
}

}  // namespace

// Takes an optional sign and at least one digit, and nothing else: "+12" gives 12, while "", "-",
// "1 2" and "+-5" give nullopt.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a '-' but not a '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone do not make a valid number: a value outside 64 bits is refused here.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}


std::string_view reason_text(Reason reason) {
  return reason == Reason::Overwritten ? "overwritten" : "deleted";
}

// "a.txt" deleted at second 100 becomes "a.txt~100~deleted". parse_copy_name reads this form back,
// so the two must change together.
std::string copy_name(std::string_view name, std::int64_t seconds, Reason reason) {
  return fmt::format("{}~{}~{}", name, seconds, reason_text(reason));
}

// Splits from the right, so the former name may itself contain '~': "a~b~100~deleted" gives "a~b",
// 100 and Deleted. A name that does not fit the form gives nullopt and is treated as an ordinary
// file or folder.
std::optional<CopyName> parse_copy_name(std::string_view name) {
  auto last = name.rfind('~');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view left = name.substr(0, last);
  std::string_view reason = name.substr(last + 1);
  auto mid = left.rfind('~');
  if (mid == std::string_view::npos) return std::nullopt;
  std::string_view former = left.substr(0, mid);
  auto seconds = parse_seconds(left.substr(mid + 1));
  if (!seconds) return std::nullopt;
  Reason r;
  if (reason == "overwritten") {
    r = Reason::Overwritten;
  } else if (reason == "deleted") {
    r = Reason::Deleted;
  } else {
    return std::nullopt;
  }
  // "~100~deleted" has no former name to restore to.
  if (former.empty()) return std::nullopt;
  return CopyName{std::string(former), *seconds, r};
}

// The path below `root`, without leading slashes: "/srv/www/a/b" under "/srv/www" gives "a/b". The
// root itself and paths outside it give nullopt. With an empty root, "/" gives an empty text
// instead, so callers check for both.
std::optional<std::string> relative_to(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(trim_leading_slashes(path));
  if (!is_at_or_below(path, root)) return std::nullopt;
  std::string_view rest = trim_leading_slashes(path.substr(root.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

Json KeptCopy::serialize() const {
  Json j = Json::object();
  j["path"] = path;
  j["original"] = original;
  j["name"] = name;
  j["action"] = action;
  j["at"] = at;
  j["is_dir"] = is_dir;
  j["size"] = size;
  return j;
}

Json serialize_kept(const std::vector<KeptCopy>& copies) {
  Json out = Json::array();
  for (const auto& c : copies) out.push_back(c.serialize());
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Versions Versions::create(const FileSystem& fs, std::string_view root, std::optional<std::string_view> folder,
                          std::uint32_t keep_days, WallClock now) {
  std::string r(trim_trailing_slashes(root));
  std::string f;
  if (folder) f = std::string(trim_trailing_slashes(*folder));
  // Covers a folder that was not given and one of slashes only, which was trimmed to nothing. An
  // empty folder_ would make in_versions_folder true for every absolute path.
  if (f.empty()) f = fs.join(or_root(r), kDefaultFolder);
  if (!now) now = unix_now;
  return Versions(std::move(r), std::move(f), keep_days, std::move(now));
}

bool Versions::in_versions_folder(std::string_view path) const { return is_at_or_below(path, folder_); }

Result<std::string> Versions::keep(FileSystem& fs, std::string_view path, Reason reason) const {
  // A trailing '/' would leave the kept copy without a name; "/a/" is the item "/a".
  std::string_view item = trim_trailing_slashes(path);
  auto rel = relative_to(root_, item);
  if (!rel || rel->empty()) {
    return fail(CoreError::path(fmt::format("{} is outside the site's start folder", path)));
  }
  // Keeping a kept copy would add a second time and reason to its name.
  if (in_versions_folder(item)) return fail(CoreError::path("that is already in the versions folder"));

  std::string target_dir;
  std::string name;
  // The item's folder is repeated below the versions folder: with root "/srv", "/srv/a/b.txt" goes
  // into the subfolder "a" under the name "b.txt". An item directly in the root goes into the
  // versions folder itself.
  if (auto slash = rel->rfind('/'); slash != std::string::npos) {
    target_dir = fs.join(folder_, std::string_view(*rel).substr(0, slash));
    name = rel->substr(slash + 1);
  } else {
    target_dir = folder_;
    name = *rel;
  }
  if (auto made = fs.ensure_dir(target_dir); !made) return fail(std::move(made.error()));

  std::int64_t seconds = now_();
  std::string candidate;
  // Two copies of one name within the same second would collide, so the time moves forward until
  // the name is free: with 100 taken, the copy gets 101. The recorded time can thus run slightly
  // ahead of the clock. A failed stat ends the search, since it does not show that the name is
  // free.
  for (;;) {
    candidate = fs.join(target_dir, copy_name(name, seconds, reason));
    auto st = fs.stat(candidate);
    if (!st) return fail(std::move(st.error()));
    if (!*st) break;
    ++seconds;
  }
  if (auto moved = fs.rename(item, candidate); !moved) return fail(std::move(moved.error()));
  return candidate;
}

// Undoes keep: the former name comes from the copy's own name, and the former folder from its
// place below the versions folder. Returns the path where the item now lies, which differs from
// the original when a free name had to be chosen.
Result<std::string> Versions::restore(FileSystem& fs, std::string_view path) const {
  auto not_saved = [] { return fail(CoreError::path("not a saved version")); };
  if (!in_versions_folder(path)) return not_saved();
  auto parsed = parse_copy_name(last_component(path));
  if (!parsed) return not_saved();

  std::string up = fs.parent(path);
  // Refuses the versions folder itself, whose parent lies above it, even if its name happens to
  // read like a kept copy. It also makes the substr below valid.
  if (!up.starts_with(folder_)) return not_saved();
  std::string_view below = trim_leading_slashes(std::string_view(up).substr(folder_.size()));
  std::string base = or_root(root_);
  std::string former_dir = below.empty() ? base : fs.join(base, below);

  // The former folder may have been deleted since the copy was made.
  if (auto made = fs.ensure_dir(former_dir); !made) return fail(std::move(made.error()));

  std::string target = fs.join(former_dir, parsed->name);
  auto existing = fs.stat(target);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) {
    auto kept = fs.stat(path);
    if (!kept) return fail(std::move(kept.error()));
    bool kept_is_dir = *kept && (*kept)->kind == EntryKind::Dir;
    // Only a file replacing a file swaps places with what is there. If either side is something
    // else, the existing item stays untouched and the restored one gets a new name.
    if (kept_is_dir || (*existing)->kind != EntryKind::File) {
      // Something that cannot be kept in its place: choose a free name beside it.
      std::string_view stem = parsed->name;
      std::string_view ext;
      if (!kept_is_dir) {
        auto dot = stem.rfind('.');
        // A dot in front is part of the name and not the start of an extension, so ".profile"
        // stays whole. Folders are not split at all.
        if (dot != std::string_view::npos && dot != 0) {
          ext = stem.substr(dot);
          stem = stem.substr(0, dot);
        }
      }
      // For "a.txt" this tries "a (restored).txt", then "a (restored 2).txt", and so on until stat
      // finds nothing.
      for (std::uint64_t n = 1;; ++n) {
        std::string suffix = n == 1 ? std::string() : fmt::format(" {}", n);
        std::string candidate = fs.join(former_dir, fmt::format("{} (restored{}){}", stem, suffix, ext));
        auto st = fs.stat(candidate);
        if (!st) return fail(std::move(st.error()));
        if (!*st) {
          target = std::move(candidate);
          break;
        }
      }
    } else {
      // The file in the way goes to the Safe Net first.
      if (auto k = keep(fs, target, Reason::Overwritten); !k) return fail(std::move(k.error()));
    }
  }
  // Comes last, so a failure in the steps above leaves the kept copy where it was, ready for
  // another try.
  if (auto moved = fs.rename(path, target); !moved) return fail(std::move(moved.error()));
  return target;
}

// Lists the copies kept directly from `dir`, newest first, without those from its subfolders. A
// folder outside the root gives an empty list and no error.
Result<std::vector<KeptCopy>> Versions::list_dir(FileSystem& fs, std::string_view dir) const {
  std::string_view trimmed = trim_trailing_slashes(dir);
  std::string d = or_root(trimmed);

  std::string vdir;
  auto rel = relative_to(root_, d);
  if (rel && !rel->empty()) {
    // relative_to gives nothing usable for the root itself, so that case is matched separately
    // below and maps to the versions folder.
    vdir = fs.join(folder_, *rel);
  } else if (trimmed == root_) {
    vdir = folder_;
  } else {
    return std::vector<KeptCopy>{};
  }

  auto entries = list_if_present(fs, vdir);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<KeptCopy> out;
  for (const auto& e : *entries) {
    // Entries whose names do not parse are left out, among them the plain folders that mirror
    // subfolders.
    if (auto parsed = parse_copy_name(e.name)) out.push_back(kept_from(e, *parsed, fs.join(d, parsed->name)));
  }
  std::stable_sort(out.begin(), out.end(), [](const KeptCopy& a, const KeptCopy& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.name < b.name;
  });
  return out;
}

namespace {

// Walks the versions folder `vroot`, which mirrors the site folder `site_root`, and the plain
// folders below it, depth first. Each kept copy goes to on_copy(entry, parsed name, the site
// folder it was kept from), which may fail the walk; after each folder, enough() may end it.
template <class OnCopy, class Enough>
Result<void> walk_copies(FileSystem& fs, std::string vroot, std::string site_root, OnCopy on_copy, Enough enough) {
  std::vector<std::pair<std::string, std::string>> stack;  // versions folder, the site folder it mirrors
  stack.emplace_back(std::move(vroot), std::move(site_root));
  while (!stack.empty()) {
    // Moved out before the pop, since pushing subfolders below may reallocate the stack.
    auto [vdir, site_dir] = std::move(stack.back());
    stack.pop_back();
    auto entries = list_if_present(fs, vdir);
    if (!entries) return fail(std::move(entries.error()));
    for (const auto& e : *entries) {
      // An entry that cannot be a child ("." or the folder itself) would send the walk round.
      if (!is_child_entry(e, vdir)) continue;
      // Tested before the folder case, so a kept folder counts as one copy and the walk does not
      // enter it. Its contents belong to that copy and are not kept versions of their own.
      if (auto parsed = parse_copy_name(e.name)) {
        if (Result<void> r = on_copy(e, *parsed, site_dir); !r) return r;
      } else if (e.kind == EntryKind::Dir) {
        // Both paths go down together, which keeps the site folder in step with the place in the
        // versions folder.
        stack.emplace_back(e.path, fs.join(site_dir, e.name));
      }
    }
    if (enough()) break;
  }
  return {};
}

}  // namespace

// The walk stops after the folder in which the count passes kListAllLimit, so the result can be
// longer than the limit. Sorting comes after the walk: a list that was cut short holds the newest
// of the copies visited, not necessarily the newest of all.
Result<std::vector<KeptCopy>> Versions::list_all(FileSystem& fs) const {
  std::vector<KeptCopy> out;
  auto walked = walk_copies(
      fs, folder_, or_root(root_),
      [&](const Entry& e, const CopyName& parsed, const std::string& site_dir) -> Result<void> {
        out.push_back(kept_from(e, parsed, fs.join(site_dir, parsed.name)));
        return {};
      },
      [&] { return out.size() > kListAllLimit; });
  if (!walked) return fail(std::move(walked.error()));
  std::stable_sort(out.begin(), out.end(), [](const KeptCopy& a, const KeptCopy& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.original < b.original;
  });
  return out;
}

// Removes copies older than keep_days_ and returns how many; a kept folder counts as one. An error
// ends the walk, and what was removed before it stays removed though the count is not returned.
Result<std::uint64_t> Versions::tidy(FileSystem& fs) const {
  // Zero days means that copies are kept without limit, not that they all expire at once.
  if (keep_days_ == 0) return std::uint64_t{0};
  // Widened before multiplying, as the seconds of a large day count do not fit 32 bits. With 30
  // days and a clock at 10,000,000 the cutoff is 7,408,000: a copy from that second stays, one
  // from 7,407,999 goes.
  std::int64_t cutoff = now_() - static_cast<std::int64_t>(keep_days_) * 86400;
  std::uint64_t removed = 0;
  auto walked = walk_copies(
      fs, folder_, or_root(root_),
      [&](const Entry& e, const CopyName& parsed, const std::string&) -> Result<void> {
        // The age comes from the time in the name, not from the entry's modification time, which
        // can be far older than the moment of keeping.
        if (parsed.at >= cutoff) return {};
        if (auto gone = fs.remove_all(e.path); !gone) return fail(std::move(gone.error()));
        ++removed;
        return {};
      },
      [] { return false; });
  if (!walked) return fail(std::move(walked.error()));
  return removed;
}

}  // namespace jyr_core::fs::versions
