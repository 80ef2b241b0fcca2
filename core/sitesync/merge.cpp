// The merge of this computer's site list with the list of the sealed file.
#include <algorithm>

#include "core/sitesync/bundle.hpp"

namespace jyr_core::sitesync {

namespace {

struct Candidate {
  const SyncedProfile* entry;
  bool remote;
};

}  // namespace

MergeOutcome Bundle::merge(const std::vector<SyncedProfile>& local, const std::vector<store::Tombstone>& tombstones,
                           const Bundle& remote, std::int64_t now) {
  // Deletions: the file's, then this computer's; each id keeps its latest time.
  std::map<std::string, std::int64_t> deleted = remote.deleted;
  for (const auto& t : tombstones) {
    auto [it, inserted] = deleted.try_emplace(t.id, t.deleted_at);
    if (!inserted) it->second = std::max(it->second, t.deleted_at);
  }
  // A deletion a year old is forgotten (one from the future stays).
  std::erase_if(deleted, [now](const auto& d) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, d.second, &age)) return d.second < 0;
    return age > kTombstoneMaxAge;
  });

  // Candidates: this computer's version, replaced by a strictly newer one of the file (of several
  // entries of one id in the file, the first with the greatest time).
  std::map<std::string_view, Candidate> candidates;
  for (const auto& p : local) candidates.try_emplace(p.profile.id, Candidate{&p, false});
  for (const auto& p : remote.profiles) {
    auto [it, inserted] = candidates.try_emplace(p.profile.id, Candidate{&p, true});
    if (!inserted && p.updated_at > it->second.entry->updated_at) it->second = Candidate{&p, true};
  }

  MergeOutcome out;
  out.bundle.profiles.reserve(candidates.size());
  for (const auto& [id, c] : candidates) {
    auto d = deleted.find(std::string(id));
    if (d != deleted.end() && d->second >= c.entry->updated_at) {
      if (!c.remote) out.to_delete.push_back(store::Tombstone{std::string(id), d->second});
      continue;
    }
    if (d != deleted.end()) deleted.erase(d);
    if (c.remote) out.to_save.push_back(*c.entry);
    out.bundle.profiles.push_back(*c.entry);
  }
  out.bundle.deleted = std::move(deleted);
  return out;
}

}  // namespace jyr_core::sitesync
