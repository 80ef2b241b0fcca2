/*
 * Checks who may do what on organisation sites and which actions are recorded. Access is decided
 * from the levels held in an OrgState, first for one site and one need, then for transfers with a
 * source and perhaps a destination. Recording uses the same state: it depends on the session
 * token, appends to the activity list and calls the uploader hook.
 */
#include <gtest/gtest.h>

#include "desktop/org/access.hpp"

using namespace jyr_transfer_lib::org;
using jyr_core::CoreError;

namespace {
void set_levels(OrgState& s, std::initializer_list<std::pair<const std::string, AccessLevel>> levels) {
  s.levels = {levels.begin(), levels.end()};
}
// Turns a result into text so tables can compare strings: "" means allowed. It also checks that a
// refusal is of the Permission kind.
std::string refusal(const jyr_core::Result<void>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Permission);
  return r.error().text();
}
}  // namespace

TEST(OrgAccess, LevelsAgainstNeeds) {
  OrgState s;
  set_levels(s, {{"org:r", AccessLevel::Read}, {"org:u", AccessLevel::Upload}, {"org:f", AccessLevel::Full}});
  struct Case {
    const char* id;
    AccessLevel needed;
    const char* refusal;
  };
  // Only ids starting with "org:" are looked up, so "own-site", "device:abc" and even a bare "org"
  // pass at Full. An "org:" id with no stored level is refused even for Read.
  const Case cases[] = {
      {"own-site", AccessLevel::Full, ""},
      {"device:abc", AccessLevel::Full, ""},
      {"org:gone", AccessLevel::Read, "you no longer have access to this site"},
      {"org:r", AccessLevel::Read, ""},
      {"org:r", AccessLevel::Upload, "your access to this site is read-only; ask your department admin for upload access"},
      {"org:u", AccessLevel::Full, "your access to this site is upload; ask your department admin for full access"},
      {"org:f", AccessLevel::Full, ""},
      {"org", AccessLevel::Full, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(refusal(check_access(s, c.id, c.needed)), c.refusal);
  }
}

TEST(OrgAccess, TransfersCheckSourceAndDestination) {
  OrgState s;
  set_levels(s, {{"org:r", AccessLevel::Read}, {"org:u", AccessLevel::Upload}});
  EXPECT_EQ(refusal(check_transfer_access(s, TransferKind::Download, "org:r", std::nullopt)), "");
  EXPECT_NE(refusal(check_transfer_access(s, TransferKind::Upload, "org:r", std::nullopt)), "");
  // A copy needs Read on its source and Upload on its destination, so swapping the two sites, as
  // below, is refused.
  EXPECT_EQ(refusal(check_transfer_access(s, TransferKind::Copy, "org:r", std::string("org:u"))), "");
  EXPECT_EQ(refusal(check_transfer_access(s, TransferKind::Copy, "org:u", std::string("org:r"))),
            "your access to this site is read-only; ask your department admin for upload access");
}

TEST(OrgAccess, ActivityIsKeptOnlyForOrganisationSitesWhileSignedIn) {
  OrgState s;
  int started = 0;
  s.start_uploader = [&] { ++started; };
  // No session token is set yet, so even an organisation site leaves no entry and does not start
  // the uploader.
  record_activity(s, "org:site1", "upload", "/a.txt");
  EXPECT_TRUE(s.activity.empty());
  EXPECT_EQ(started, 0);

  s.session_token = "token";
  record_activity(s, "mine", "upload", "/a.txt");
  record_activity(s, "org:site1", "upload", "/a.txt", std::nullopt, 12u, std::string("abc"));
  ASSERT_EQ(s.activity.size(), 1u);
  auto e = s.activity[0];
  // The value of "at" is not fixed by the test, so it is removed from this copy before comparing.
  e.erase("at");
  // The site id is stored without its "org:" prefix, and the detail that was not given is written
  // as null, not left out.
  EXPECT_EQ(e.dump(), R"({"action":"upload","detail":null,"digest":"abc","path":"/a.txt","site_id":"site1","size":12})");
  EXPECT_EQ(started, 1);
}
