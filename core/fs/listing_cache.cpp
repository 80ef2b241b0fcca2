#include "core/fs/listing_cache.hpp"

#include <algorithm>
#include <utility>

#include "core/paths.hpp"

namespace jyr_core::fs {

std::optional<std::optional<Entry>> ListingCache::find(std::string_view folder, std::string_view name, TimePoint now,
                                                       std::chrono::milliseconds fresh) const {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return std::nullopt;
  const Folder& f = it->second;
  if (now < f.fetched || now - f.fetched >= fresh) return std::nullopt;
  auto e = f.entries.find(name);
  if (e == f.entries.end()) return std::optional<Entry>();
  return std::optional<Entry>(e->second);
}

bool ListingCache::unconfirmed(std::string_view folder, std::string_view name) const {
  auto it = folders_.find(folder);
  return it != folders_.end() && it->second.unconfirmed.contains(name);
}

void ListingCache::confirm(std::string_view folder, std::string_view name, std::uint64_t size) {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return;
  Folder& f = it->second;
  if (auto u = f.unconfirmed.find(name); u != f.unconfirmed.end()) f.unconfirmed.erase(u);
  if (auto e = f.entries.find(name); e != f.entries.end()) e->second.size = size;
}

void ListingCache::keep(std::string folder, const std::vector<Entry>& entries, TimePoint fetched) {
  auto erase = [&](std::map<std::string, Folder, std::less<>>::iterator it) {
    entries_ -= it->second.kept;
    folders_.erase(it);
  };
  if (auto it = folders_.find(folder); it != folders_.end()) erase(it);
  if (entries.size() > kMaxEntries) return;
  while (!folders_.empty() && (folders_.size() >= kMaxFolders || entries_ + entries.size() > kMaxEntries)) {
    erase(std::min_element(folders_.begin(), folders_.end(),
                           [](const auto& a, const auto& b) { return a.second.fetched < b.second.fetched; }));
  }
  Folder f{fetched, entries.size(), {}, {}};
  for (const Entry& e : entries) f.entries.emplace(e.name, e);  // the first line of a name holds
  entries_ += f.kept;
  folders_.emplace(std::move(folder), std::move(f));
}

bool ListingCache::keep_unless_changed(std::uint64_t seen, std::string folder, const std::vector<Entry>& entries,
                                       TimePoint fetched) {
  if (forgot_all_at_ > seen) return false;
  if (auto it = below_changed_at_.find(folder); it != below_changed_at_.end() && it->second > seen) return false;
  if (paths_ == Paths::Unique && journal_start_ > seen) return false;
  keep(folder, entries, fetched);
  auto kept = folders_.find(folder);
  if (kept == folders_.end()) return false;
  // The changes made to the folder while it was listed may or may not be in the listing: each
  // is made again, which changes nothing where the listing has it already.
  for (const Change& c : journal_)
    if (c.at > seen && c.folder == folder) c.apply(kept->second);
  return true;
}

void ListingCache::forget_all() {
  forgot_all_at_ = ++generation_;
  folders_.clear();
  entries_ = 0;
  below_changed_at_.clear();
  journal_.clear();
  journal_start_ = generation_;
}

namespace {

// The most folders whose last change below them is remembered, and the most changes kept to be
// made again on a listing fetched meanwhile; beyond them, such a listing is not kept.
constexpr std::size_t kMaxChangedFolders = 4096;
constexpr std::size_t kMaxJournal = 4096;

Entry new_entry(std::string_view folder, std::string_view name, EntryKind kind) {
  Entry e;
  e.name = std::string(name);
  e.path = default_join(folder, name);
  e.kind = kind;
  e.hidden = !name.empty() && name.front() == '.';
  return e;
}

}  // namespace

void ListingCache::change(std::string_view folder, std::function<void(Folder&)> apply) {
  ++generation_;
  if (paths_ == Paths::MayAlias) {
    // Any listing fetched meanwhile may be this folder under another path.
    forgot_all_at_ = generation_;
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->first == folder) {
        ++it;
      } else {
        entries_ -= it->second.kept;
        it = folders_.erase(it);
      }
    }
  } else {
    // The folders above may gain or lose the folder this change is in.
    if (below_changed_at_.size() >= kMaxChangedFolders) {
      below_changed_at_.clear();
      forgot_all_at_ = generation_;
    }
    for (std::string up = paths::parent(folder); up.size() > 1 && up != folder;) {
      below_changed_at_.insert_or_assign(up, generation_);
      if (auto it = folders_.find(up); it != folders_.end()) {
        entries_ -= it->second.kept;
        folders_.erase(it);
      }
      std::string next = paths::parent(up);
      if (next == up) break;
      up = std::move(next);
    }
    if (journal_.size() >= kMaxJournal) {
      journal_start_ = journal_.front().at;
      journal_.pop_front();
    }
    journal_.push_back(Change{generation_, std::string(folder), apply});
  }
  if (auto it = folders_.find(folder); it != folders_.end()) apply(it->second);
}

void ListingCache::wrote_file(std::string_view folder, std::string_view name, std::uint64_t size) {
  change(folder, [folder = std::string(folder), name = std::string(name), size](Folder& f) {
    auto it = f.entries.find(name);
    if (it == f.entries.end() || it->second.kind != EntryKind::File) {
      // A folder or link of that name cannot have been written over by a store that succeeded;
      // the name now stands for what the server took.
      it = f.entries.insert_or_assign(name, new_entry(folder, name, EntryKind::File)).first;
    }
    it->second.size = size;
    it->second.modified.reset();
    f.unconfirmed.insert(name);
  });
}

void ListingCache::made_dir(std::string_view folder, std::string_view name) {
  change(folder, [folder = std::string(folder), name = std::string(name)](Folder& f) {
    auto it = f.entries.find(name);
    if (it != f.entries.end() && it->second.kind == EntryKind::Dir) return;
    if (auto u = f.unconfirmed.find(name); u != f.unconfirmed.end()) f.unconfirmed.erase(u);
    f.entries.insert_or_assign(name, new_entry(folder, name, EntryKind::Dir));
  });
}

void ListingCache::removed(std::string_view folder, std::string_view name) {
  change(folder, [name = std::string(name)](Folder& f) {
    if (auto it = f.entries.find(name); it != f.entries.end()) f.entries.erase(it);
    if (auto u = f.unconfirmed.find(name); u != f.unconfirmed.end()) f.unconfirmed.erase(u);
  });
}

void ListingCache::set_time(std::string_view folder, std::string_view name, std::int64_t unix_seconds) {
  change(folder, [name = std::string(name), unix_seconds](Folder& f) {
    if (auto it = f.entries.find(name); it != f.entries.end()) it->second.modified = unix_seconds;
  });
}

void ListingCache::renamed(std::string_view from_folder, std::string_view from_name, std::string_view to_folder,
                           std::string_view to_name) {
  // Between two folders (either may be the other under another path), nothing kept is trusted;
  // where renames are copies (object storage), neither is what a listing fetched meanwhile shows.
  if (from_folder != to_folder || paths_ == Paths::Unique) return forget_all();
  auto kept = folders_.find(from_folder);
  if (kept != folders_.end() && !kept->second.entries.contains(from_name)) {
    // Moved from a name the listing did not hold (it came after the listing): what arrived is not known.
    forget_all();
    return;
  }
  change(from_folder, [from = std::string(from_name), to = std::string(to_name),
                       folder = std::string(to_folder)](Folder& f) {
    auto it = f.entries.find(from);
    if (it == f.entries.end()) return;
    Entry moved = std::move(it->second);
    f.entries.erase(it);
    bool was_unconfirmed = false;
    if (auto u = f.unconfirmed.find(from); u != f.unconfirmed.end()) {
      f.unconfirmed.erase(u);
      was_unconfirmed = true;
    }
    if (auto u = f.unconfirmed.find(to); u != f.unconfirmed.end()) f.unconfirmed.erase(u);
    if (was_unconfirmed) f.unconfirmed.insert(to);
    moved.name = to;
    moved.path = default_join(folder, to);
    moved.hidden = !to.empty() && to.front() == '.';
    f.entries.insert_or_assign(to, std::move(moved));
  });
}

}  // namespace jyr_core::fs
