// The merge of this computer's list with the file's: per id the newest change wins, a deletion wins
// at the same second, and deletions are forgotten after a year.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sitesync/bundle.hpp"

namespace {

using jyr_core::Profile;
using jyr_core::sitesync::Bundle;
using jyr_core::sitesync::MergeOutcome;
using jyr_core::sitesync::SyncedProfile;
using jyr_core::store::Tombstone;

// A fixed time passed to merge as its current time, so the results do not depend on the clock.
constexpr std::int64_t kNow = 1'800'000'000;
// 365 days of 86400 seconds; leap days are not counted.
constexpr std::int64_t kYear = 31'536'000;
// The times of the cases count from here, a few days before now.
constexpr std::int64_t kBase = kNow - 1'000'000;

// Name defaults to the id. Cases where both sides hold the same id pass different names, so the
// result shows which version won.
SyncedProfile at(const std::string& id, std::int64_t updated, const std::string& name = "") {
  Profile p;
  p.id = id;
  p.name = name.empty() ? id : name;
  p.host = "h";
  p.username = "u";
  return {p, kBase + updated};
}
// Times are given relative to kBase; at 20, the stored value is kBase + 20.
Tombstone gone(const std::string& id, std::int64_t when) { return {id, kBase + when}; }
std::map<std::string, std::int64_t> deletions(std::initializer_list<std::pair<const std::string, std::int64_t>> list) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, when] : list) out[id] = kBase + when;
  return out;
}

// "name@time" of each entry (times from kBase), in order, joined by spaces.
std::string ids(const std::vector<SyncedProfile>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : " ") + p.profile.name + "@" + std::to_string(p.updated_at - kBase);
  return out;
}
// The order is printed as it stands, without sorting, so the expected strings also check the order
// merge returns.
std::string ids(const std::vector<Tombstone>& list) {
  std::string out;
  for (const auto& t : list) out += (out.empty() ? "" : " ") + t.id + "@" + std::to_string(t.deleted_at - kBase);
  return out;
}
std::string ids(const std::map<std::string, std::int64_t>& deleted) {
  std::string out;
  for (const auto& [id, t] : deleted) out += (out.empty() ? "" : " ") + id + "@" + std::to_string(t - kBase);
  return out;
}

// An empty expected string means that the list must be empty.
struct Case {
  const char* what;
  std::vector<SyncedProfile> local;
  std::vector<Tombstone> tombstones;
  Bundle remote;
  // Expected, as "name@time" lists.
  std::string to_save, to_delete, profiles, deleted;
};

// Puts a secret into each file built here, so that the check for absent secrets after the merge
// has something to catch.
Bundle file(std::vector<SyncedProfile> profiles, std::map<std::string, std::int64_t> deleted = {}) {
  Bundle b;
  b.profiles = std::move(profiles);
  b.deleted = std::move(deleted);
  b.secrets = std::map<std::string, std::string>{{"profile:a", "s"}};
  return b;
}

// A deletion wins when its time is at least the profile's, and it is dropped once it is a full
// year old. With a profile at 10, a deletion at 10 removes it, while one at 9 loses and leaves the
// merged file. to_save holds just what this computer must take over and to_delete what it must
// remove; the other two lists are the new file.
TEST(SiteListMerge, EachIdEndsAsTheTableOfOriginAndVerdictSays) {
  // A deletion exactly a year old, and one a second younger (times from kBase).
  const std::int64_t year_old = kNow - kYear - kBase;
  // kBase lies 1,000,000 seconds before now, so exactly a year ago is 1,000,000 - 31,536,000 =
  // -30,536,000 on this scale, and the younger deletion is at -30,535,999.
  const std::string young = std::to_string(year_old + 1);
  const Case cases[] = {
      {"local profiles, empty file: all go into the file, young tombstones too",
       {at("b", 5), at("a", 9)}, {gone("x", 990), gone("old", year_old)}, Bundle{},
       "", "", "a@9 b@5", "x@990"},
      {"no local profiles, full file: all are saved here",
       {}, {}, file({at("b", 2), at("a", 3)}),
       "a@3 b@2", "", "a@3 b@2", ""},
      {"same time on both sides: the local one stays",
       {at("a", 10, "mine")}, {}, file({at("a", 10, "theirs")}),
       "", "", "mine@10", ""},
      {"the file's one a second newer is saved",
       {at("a", 10, "mine")}, {}, file({at("a", 11, "theirs")}),
       "theirs@11", "", "theirs@11", ""},
      {"a local change a second newer goes into the file",
       {at("a", 12, "mine")}, {}, file({at("a", 11, "theirs")}),
       "", "", "mine@12", ""},
      {"a deletion at the same second deletes",
       {at("a", 10)}, {}, file({}, deletions({{"a", 10}})),
       "", "a@10", "", "a@10"},
      {"a deletion a second older loses and is forgotten",
       {at("a", 10)}, {}, file({}, deletions({{"a", 9}})),
       "", "", "a@10", ""},
      {"a deletion here beats the file's older version, which is dropped",
       {}, {gone("a", 20)}, file({at("a", 20)}),
       "", "", "", "a@20"},
      {"a local and a remote deletion of one id: the later time",
       {}, {gone("a", 30), gone("b", 5)}, file({}, deletions({{"a", 25}, {"b", 6}})),
       "", "", "", "a@30 b@6"},
      {"a deletion exactly a year old is dropped and the profile comes back",
       {}, {gone("a", year_old)}, file({at("a", year_old - 5)}),
       "a@" + std::to_string(year_old - 5), "", "a@" + std::to_string(year_old - 5), ""},
      {"one a second younger stays and still deletes",
       {at("a", year_old - 5)}, {}, file({}, deletions({{"a", year_old + 1}})),
       "", "a@" + young, "", "a@" + young},
      {"a deletion from the future stays",
       {}, {}, file({}, deletions({{"f", 2'000'000}})),
       "", "", "", "f@2000000"},
      {"a deletion beats the file's newer version: the local profile stays this pass",
       {at("a", 5, "mine")}, {}, file({at("a", 8, "theirs")}, deletions({{"a", 9}})),
       "", "", "", "a@9"},
      {"of several entries of one id in the file, the first with the greatest time",
       {}, {}, file({at("a", 3, "first"), at("a", 7, "second"), at("a", 7, "third")}),
       "second@7", "", "second@7", ""},
      {"ids differing in case are different profiles, upper case first",
       {at("a", 1)}, {}, file({at("A", 1), at("ab", 1), at("\xC3\xA9", 1)}),
       "A@1 ab@1 \xC3\xA9@1", "", "A@1 a@1 ab@1 \xC3\xA9@1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies taken before the call, compared with the inputs after it.
    const auto local = c.local;
    const auto remote = c.remote;
    MergeOutcome out = Bundle::merge(c.local, c.tombstones, c.remote, kNow);
    EXPECT_EQ(ids(out.to_save), c.to_save);
    EXPECT_EQ(ids(out.to_delete), c.to_delete);
    EXPECT_EQ(ids(out.bundle.profiles), c.profiles);
    EXPECT_EQ(ids(out.bundle.deleted), c.deleted);
    // The merged bundle comes back without secrets even when the file had some, so the caller has
    // to fill them in before sealing.
    EXPECT_FALSE(out.bundle.secrets);
    EXPECT_EQ(c.local, local);  // the inputs stay as they were
    EXPECT_EQ(c.remote, remote);
  }
}

// Each pass feeds the previous result back in, as repeated syncs do. The time must stay kNow
// throughout: if a pass renewed it, the deletion would never expire. On day 364 it is still kept;
// at exactly 365 days it goes.
TEST(SiteListMerge, ADeletionWithoutAnyProfileStaysPassAfterPassUntilItExpires) {
  Bundle b;
  b.deleted["gone"] = kNow;
  for (std::int64_t day : {1, 100, 364}) {
    b = Bundle::merge({}, {}, b, kNow + day * 86400).bundle;
    EXPECT_EQ(b.deleted, (std::map<std::string, std::int64_t>{{"gone", kNow}})) << day;
  }
  b = Bundle::merge({}, {}, b, kNow + kYear).bundle;
  EXPECT_TRUE(b.deleted.empty());
}

// The age test has to avoid overflow at both ends: now minus INT64_MIN does not fit in 64 bits,
// nor does INT64_MAX plus a year. Comparing the time with now minus a year fits for both values.
TEST(SiteListMerge, TimesAtTheEdgesOfSixtyFourBitsNeitherOverflowNorResurrect) {
  Bundle b;
  b.deleted["ancient"] = INT64_MIN;
  b.deleted["far"] = INT64_MAX;
  SyncedProfile far = at("far", 0);
  far.updated_at = INT64_MAX;
  auto out = Bundle::merge({far}, {}, b, kNow);
  // ancient is far older than a year and is dropped, while far lies in the future and is kept.
  EXPECT_EQ(out.bundle.deleted, (std::map<std::string, std::int64_t>{{"far", INT64_MAX}}));
  // Profile and deletion share the time INT64_MAX, so the tie rule decides and the profile is
  // deleted. Adding one to either time to break the tie would overflow.
  ASSERT_EQ(out.to_delete.size(), 1u);
  EXPECT_EQ(out.to_delete[0].deleted_at, INT64_MAX);
}

}  // namespace
