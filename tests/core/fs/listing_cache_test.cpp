// The kept folder listings: what a listing fetched while the connection wrote may keep, by how
// paths name folders.

#include "core/fs/listing_cache.hpp"

#include <gtest/gtest.h>

using jyr_core::fs::Entry;
using jyr_core::fs::EntryKind;
using jyr_core::fs::ListingCache;
using namespace std::chrono_literals;

namespace {

Entry file(const std::string& folder, const std::string& name, std::uint64_t size) {
  Entry e;
  e.name = name;
  e.path = folder + "/" + name;
  e.kind = EntryKind::File;
  e.size = size;
  return e;
}

// "file 5", "dir", "missing" or "not kept".
std::string what(const ListingCache& cache, const std::string& folder, const std::string& name) {
  auto kept = cache.find(folder, name, ListingCache::TimePoint{}, 5s);
  if (!kept) return "not kept";
  if (!*kept) return "missing";
  if ((*kept)->kind == EntryKind::Dir) return "dir";
  return "file " + std::to_string((*kept)->size);
}

}  // namespace

TEST(ListingCache, AListingFetchedWhileTheFolderChangedTakesTheChangesOnlyWherePathsAreUnique) {
  const ListingCache::TimePoint at{};
  const std::vector<Entry> old_listing{file("/b/d", "a", 1), file("/b/d", "gone", 2)};

  // Object storage: the writes made to the folder during the listing are made again on it, in
  // order, whether the listing saw them or not.
  for (const bool listing_saw_them : {false, true}) {
    SCOPED_TRACE(listing_saw_them ? "the listing has the writes" : "the listing has none of them");
    ListingCache cache(ListingCache::Paths::Unique);
    const auto seen = cache.generation();
    cache.wrote_file("/b/d", "new", 5);
    cache.removed("/b/d", "gone");
    cache.made_dir("/b/d", "sub");
    cache.wrote_file("/b/e", "elsewhere", 9);  // another folder: not this listing's business
    std::vector<Entry> listed = old_listing;
    if (listing_saw_them) {
      listed = {file("/b/d", "a", 1), file("/b/d", "new", 5)};
      Entry sub = file("/b/d", "sub", 0);
      sub.kind = EntryKind::Dir;
      listed.push_back(sub);
    }
    ASSERT_TRUE(cache.keep_unless_changed(seen, "/b/d", listed, at));
    EXPECT_EQ(what(cache, "/b/d", "a"), "file 1");
    EXPECT_EQ(what(cache, "/b/d", "new"), "file 5");
    EXPECT_TRUE(cache.unconfirmed("/b/d", "new"));
    EXPECT_EQ(what(cache, "/b/d", "gone"), "missing");
    EXPECT_EQ(what(cache, "/b/d", "sub"), "dir");
    EXPECT_EQ(what(cache, "/b/d", "elsewhere"), "missing");
  }

  // A write below the folder may have made a folder in it; a forget_all leaves nothing known.
  {
    ListingCache cache(ListingCache::Paths::Unique);
    auto seen = cache.generation();
    cache.wrote_file("/b/d/deeper", "x", 1);
    EXPECT_FALSE(cache.keep_unless_changed(seen, "/b/d", old_listing, at));
    EXPECT_FALSE(cache.keep_unless_changed(seen, "/b", old_listing, at));
    EXPECT_TRUE(cache.keep_unless_changed(seen, "/b/e", old_listing, at));
    seen = cache.generation();
    cache.forget_all();
    EXPECT_FALSE(cache.keep_unless_changed(seen, "/b/e", old_listing, at));
  }

  // A kept listing of a folder above a write is forgotten; a folder beside it is kept.
  {
    ListingCache cache(ListingCache::Paths::Unique);
    cache.keep("/b", {}, at);
    cache.keep("/b/e", old_listing, at);
    cache.wrote_file("/b/d", "new", 5);
    EXPECT_EQ(what(cache, "/b", "d"), "not kept");
    EXPECT_EQ(what(cache, "/b/e", "a"), "file 1");
  }

  // Where a folder may have another path (FTP), any write meanwhile leaves the listing out, and
  // a write keeps no other folder's listing.
  {
    ListingCache cache(ListingCache::Paths::MayAlias);
    cache.keep("/e", old_listing, at);
    const auto seen = cache.generation();
    cache.wrote_file("/d", "new", 5);
    EXPECT_FALSE(cache.keep_unless_changed(seen, "/d", old_listing, at));
    EXPECT_FALSE(cache.keep_unless_changed(seen, "/f", old_listing, at));
    EXPECT_EQ(what(cache, "/e", "a"), "not kept");
  }
}

TEST(ListingCache, KeptListingsStayWithinTheirBound) {
  const ListingCache::TimePoint at{};
  auto listing = [](const std::string& folder, std::size_t n) {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(file(folder, "f" + std::to_string(i), 1));
    return out;
  };
  ListingCache cache;
  // A listing larger than the bound is not kept, and leaves the others in place.
  cache.keep("/a", listing("/a", 10), at - 3s);
  cache.keep("/huge", listing("/huge", ListingCache::kMaxEntries + 1), at - 3s);
  EXPECT_EQ(what(cache, "/huge", "f0"), "not kept");
  EXPECT_EQ(what(cache, "/a", "f0"), "file 1");
  // Room for a large one is made by the listing fetched longest ago.
  cache.keep("/b", listing("/b", ListingCache::kMaxEntries - 10), at - 2s);
  EXPECT_EQ(what(cache, "/a", "f0"), "file 1");
  cache.keep("/c", listing("/c", 1), at - 1s);
  EXPECT_EQ(what(cache, "/a", "f0"), "not kept");
  EXPECT_EQ(what(cache, "/b", "f0"), "file 1");
  EXPECT_EQ(what(cache, "/c", "f0"), "file 1");
  // At most kMaxFolders folders.
  for (std::size_t i = 0; i < ListingCache::kMaxFolders + 4; ++i)
    cache.keep("/d" + std::to_string(i), listing("/d", 1), at);
  EXPECT_EQ(cache.size(), ListingCache::kMaxFolders);
}
