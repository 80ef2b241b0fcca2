/*
 * Pins the JSON form of directory entries in both directions. Writing is compared as exact text,
 * so key order and nulls count, and reading is checked by a round trip through full_entry, by
 * tolerated input and by a table of refusals with their messages. Errors come back as results of
 * kind Invalid.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs/fs.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;

namespace {

// Fills all fields with values that are easy to get wrong. The quotes need escaping, the size is
// the largest unsigned 64-bit number and would not survive a signed integer or a double, and the
// time lies before the epoch. The group is a string of digits and has to stay a string.
Entry full_entry() {
  Entry e;
  e.name = "a \"q\".txt";
  e.path = "/srv/a \"q\".txt";
  e.kind = EntryKind::File;
  e.size = 18446744073709551615ull;
  e.modified = -5;
  e.permissions = "rw-r--r--";
  e.hidden = false;
  e.owner = "ann";
  e.group = "1000";
  return e;
}

}  // namespace

TEST(EntryJson, SerialisesCompactlyWithFixedKeyOrderAndNulls) {
  Entry bare;
  bare.name = ".profile";
  bare.path = "/home/.profile";
  bare.kind = EntryKind::Dir;
  bare.hidden = true;
  EXPECT_EQ(serialize_entries({full_entry(), bare}),
            R"([{"name":"a \"q\".txt","path":"/srv/a \"q\".txt","kind":"file","size":18446744073709551615,)"
            R"("modified":-5,"permissions":"rw-r--r--","hidden":false,"owner":"ann","group":"1000"},)"
            R"({"name":".profile","path":"/home/.profile","kind":"dir","size":0,"modified":null,)"
            R"("permissions":null,"hidden":true,"owner":null,"group":null}])");
  // An empty list is still an array, not null or empty text.
  EXPECT_EQ(serialize_entries({}), "[]");
}

TEST(EntryJson, KindTexts) {
  for (auto [kind, text] : {std::pair{EntryKind::File, "file"}, std::pair{EntryKind::Dir, "dir"},
                            std::pair{EntryKind::Symlink, "symlink"}, std::pair{EntryKind::Other, "other"}}) {
    EXPECT_EQ(entry_kind_text(kind), text);
    EXPECT_EQ(entry_kind_from_text(text), kind);
  }
  // Kind texts are matched with their case.
  EXPECT_EQ(entry_kind_from_text("File"), std::nullopt);
}

TEST(EntryJson, ReadsBackWhatItWrites) {
  auto text = entry_to_json(full_entry()).dump();
  auto back = read_entry(text);
  ASSERT_TRUE(back) << back.error().display();
  // Compares whole entries, so a field lost on either side of the round trip fails here.
  EXPECT_EQ(*back, full_entry());
  auto list = read_entries(serialize_entries({full_entry(), full_entry()}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

// Here modified, permissions and group are absent while owner is null; both forms read as an empty
// optional. The nested value under "extra" has to be skipped as a whole.
TEST(EntryJson, OptionalFieldsMayBeMissingOrNullAndUnknownKeysAreIgnored) {
  auto e = read_entry(R"({"extra":[1,{"x":2}],"name":"n","path":"/n","kind":"symlink","size":0,"hidden":false,)"
                      R"("owner":null})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->kind, EntryKind::Symlink);
  EXPECT_FALSE(e->modified);
  EXPECT_FALSE(e->permissions);
  EXPECT_FALSE(e->owner);
  EXPECT_FALSE(e->group);
}

TEST(EntryJson, RefusalsTable) {
  // Each object in the table departs from a valid entry in one respect, so the message can be
  // pinned to that cause. The last row is valid JSON of the wrong shape.
  struct {
    std::string text, message;
  } cases[] = {
      {R"({"name":"n","path":"/n","kind":"file","size":1})", "missing field `hidden`"},
      {R"({"path":"/n","kind":"file","size":1,"hidden":true})", "missing field `name`"},
      {R"({"name":"n","kind":"file","size":1,"hidden":true})", "missing field `path`"},
      {R"({"name":"n","path":"/n","size":1,"hidden":true})", "missing field `kind`"},
      {R"({"name":"n","path":"/n","kind":"file","hidden":true})", "missing field `size`"},
      {R"({"name":"n","path":"/n","kind":"folder","size":1,"hidden":true})",
       "unknown variant `folder`, expected one of `file`, `dir`, `symlink`, `other`"},
      {R"({"name":"n","name":"m","path":"/n","kind":"file","size":1,"hidden":true})", "duplicate field `name`"},
      {R"({"name":"n","path":"/n","kind":"file","size":1,"hidden":true,"group":"a","group":"b"})",
       "duplicate field `group`"},
      {R"({"name":"n","path":"/n","kind":"file","size":-1,"hidden":true})", "invalid type: integer `-1`, expected u64"},
      {R"({"name":"n","path":"/n","kind":"file","size":1,"hidden":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"name":7,"path":"/n","kind":"file","size":1,"hidden":true})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"n","path":"/n","kind":"file","size":1,"hidden":true,"modified":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"([1])", "invalid type: sequence, expected struct Entry"},
  };
  for (const auto& c : cases) {
    auto e = read_entry(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_TRUE(e.error().is(CoreError::Kind::Invalid)) << c.text;
    EXPECT_EQ(e.error().text(), c.message) << c.text;
  }
  // For text that is not JSON just the kind is checked, not the wording.
  auto broken = read_entry(R"({"name":)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(CoreError::Kind::Invalid));
}

// Keys are tracked per object: the repeated "name" in two elements passes, while "size" given as 1
// and then 2 inside one element is refused instead of letting the last value win.
TEST(EntryJson, DuplicateInsideOneElementOfAListIsRefused) {
  auto ok = read_entries(R"([{"name":"a","path":"/a","kind":"file","size":1,"hidden":false},)"
                         R"({"name":"a","path":"/a","kind":"file","size":1,"hidden":false}])");
  EXPECT_TRUE(ok);  // the same keys in two objects are fine
  auto dup = read_entries(R"([{"name":"a","path":"/a","kind":"file","size":1,"hidden":false,"size":2}])");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `size`");
}
