#pragma once

// The folder listings one connection keeps, so that the stats of many names in one folder cost one
// listing (on FTP a data connection and its TLS handshake, on S3 a page of keys) instead of one each.
//
//   ListingCache cache;
//   cache.keep("/d", entries, now);                      // after a listing of /d
//   auto answer = cache.find("/d", "a.txt", now, 5s);     // the entry, "missing", or nothing kept
//   cache.wrote_file("/d", "b.txt", 4096);                // after this connection stored /d/b.txt
//
// A file this connection stored is kept as not confirmed: the server's answer says it took the
// bytes, not that it kept them all, so its size is asked of the server once (see confirm).
// A listing answers for `fresh` after it was fetched; the connection's own writes update it
// without making it younger, so that what another client changed shows once that time is over.
// Where another path may name the same folder (a link, a doubled slash: FTP), a write keeps only
// the listing of the folder it wrote in, since the other's listing would miss the change. Where
// every folder has one path and exists through what is below it (object storage), a write keeps
// the other listings but those of the folders above it, which may gain or lose a folder. Folder
// keys are the absolute paths the caller uses; the caller keeps relative paths out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"

namespace jyr_core::fs {

class ListingCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Paths { MayAlias, Unique };
  explicit ListingCache(Paths paths = Paths::MayAlias) : paths_(paths) {}

  // The most folders kept, and the most entries in all of them; the one listed longest ago goes
  // first, and a listing larger than kMaxEntries is not kept.
  static constexpr std::size_t kMaxFolders = 16;
  static constexpr std::size_t kMaxEntries = 100000;

  // The answer for `name` in `folder` from a listing fetched less than `fresh` before `now`: the
  // entry, or none for a name the listing does not hold. Nothing when no such listing is kept.
  std::optional<std::optional<Entry>> find(std::string_view folder, std::string_view name, TimePoint now,
                                           std::chrono::milliseconds fresh) const;
  // Whether the kept entry of `name` in `folder` is a file this connection stored whose size the
  // server has not yet stated.
  bool unconfirmed(std::string_view folder, std::string_view name) const;
  // The server stated the size of that file: the entry takes it and is confirmed.
  void confirm(std::string_view folder, std::string_view name, std::uint64_t size);
  // A listing of `folder` fetched at `fetched`, in place of any kept before (none when it is
  // larger than kMaxEntries).
  void keep(std::string folder, const std::vector<Entry>& entries, TimePoint fetched);

  // This connection's own writes, once the server confirmed them.
  // A file stored from its first byte: `size` bytes sent, not confirmed; its time not known
  // until set_time.
  void wrote_file(std::string_view folder, std::string_view name, std::uint64_t size);
  void made_dir(std::string_view folder, std::string_view name);
  void removed(std::string_view folder, std::string_view name);
  void set_time(std::string_view folder, std::string_view name, std::int64_t unix_seconds);
  void renamed(std::string_view from_folder, std::string_view from_name, std::string_view to_folder,
               std::string_view to_name);
  // Anything else, or a write whose outcome is not known.
  void forget_all();

  std::size_t size() const { return folders_.size(); }
  // Counts the changes made through the calls above; a listing fetched while a change reached its
  // folder may miss it and is not kept (see keep_unless_changed).
  std::uint64_t generation() const { return generation_; }
  // keep, unless something since generation() gave `seen` may be missing from it: anything with
  // Paths::MayAlias; a forget_all or a change below the folder with Paths::Unique, where the
  // changes made to the folder itself meanwhile are made again on the listing. True when kept.
  bool keep_unless_changed(std::uint64_t seen, std::string folder, const std::vector<Entry>& entries,
                           TimePoint fetched);

 private:
  struct Folder {
    TimePoint fetched;
    std::size_t kept = 0;  // entries when kept
    std::map<std::string, Entry, std::less<>> entries;
    std::set<std::string, std::less<>> unconfirmed;  // names of stored files not yet confirmed
  };
  // One change of a folder's entries: the listings it makes stale are forgotten, it is made on the
  // kept listing of the folder, and (Paths::Unique) it is kept to be made again on a listing of
  // the folder fetched meanwhile.
  void change(std::string_view folder, std::function<void(Folder&)> apply);

  struct Change {
    std::uint64_t at;
    std::string folder;
    std::function<void(Folder&)> apply;
  };

  Paths paths_;
  std::map<std::string, Folder, std::less<>> folders_;
  std::size_t entries_ = 0;  // in all of folders_, as they were kept
  std::uint64_t generation_ = 0;
  std::uint64_t forgot_all_at_ = 0;
  // Paths::Unique: the last change below each folder, and the last changes made (those after
  // journal_start_), both bounded.
  std::map<std::string, std::uint64_t, std::less<>> below_changed_at_;
  std::deque<Change> journal_;
  std::uint64_t journal_start_ = 0;
};

}  // namespace jyr_core::fs
