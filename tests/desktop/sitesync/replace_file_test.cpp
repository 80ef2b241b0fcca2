// Replacing the sealed file on the site: whatever step fails, the file under its name is the old
// one or the new one, whole, and nothing of the pass is left beside it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/sitesync/sitesync.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

using jyr_core::CoreError;
using jyr_test::MemoryFs;
using jyr_transfer_lib::sitesync::detail::replace_file;
using Op = MemoryFs::Op;

const std::string kPath = "/sync/sites.dat";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every path under the file's folder: the file itself and any leftover.
std::vector<std::string> folder_of(const MemoryFs& fs) {
  std::vector<std::string> out;
  for (const auto& p : fs.paths())
    if (p.starts_with("/sync/")) out.push_back(p);
  return out;
}

TEST(ReplaceSyncFile, ANewFileIsUploadedUnderAPassOwnNameAndRenamedIntoPlace) {
  MemoryFs fs;
  ASSERT_TRUE(replace_file(fs, kPath, bytes("first")));
  EXPECT_EQ(fs.content(kPath), "first");
  EXPECT_EQ(folder_of(fs), std::vector<std::string>{kPath});
  const auto first = fs.call_texts();
  fs.clear_calls();
  ASSERT_TRUE(replace_file(fs, kPath, bytes("second, longer")));
  EXPECT_EQ(fs.content(kPath), "second, longer");
  EXPECT_EQ(folder_of(fs), std::vector<std::string>{kPath});

  // Each pass uploads under a name of its own, "{path}.{uuid}.jyrpart", which two passes never share.
  std::vector<std::string> uploads;
  for (const auto& calls : {first, fs.call_texts()})
    for (const auto& c : calls)
      if (c.starts_with("upload ")) uploads.push_back(c);
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    const std::string head = "upload " + kPath + ".", tail = ".jyrpart 0";
    ASSERT_TRUE(u.starts_with(head) && u.ends_with(tail)) << u;
    const std::string id = u.substr(head.size(), u.size() - head.size() - tail.size());
    EXPECT_EQ(id.size(), 36u) << u;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
  }
  EXPECT_NE(uploads[0], uploads[1]);
}

TEST(ReplaceSyncFile, ABackendThatRefusesToRenameOntoAFileGetsTheOldOneMovedAsideFirst) {
  MemoryFs fs;
  fs.add_file(kPath, "old");
  fs.fail_on(Op::Rename, "", CoreError::io(jyr_core::IoKind::AlreadyExists, "File exists"), 1);
  ASSERT_TRUE(replace_file(fs, kPath, bytes("new")));
  EXPECT_EQ(fs.content(kPath), "new");
  EXPECT_EQ(folder_of(fs), std::vector<std::string>{kPath});
}

TEST(ReplaceSyncFile, EveryFailingStepLeavesTheOldFileWholeAndNoLeftover) {
  struct Case {
    const char* what;
    std::function<void(MemoryFs&)> fault;
  } cases[] = {
      {"the upload breaks off", [](MemoryFs& fs) { fs.fail_upload_after(3, CoreError::connection("reset")); }},
      {"the upload arrives short", [](MemoryFs& fs) {
         fs.before_call([&fs](const MemoryFs::Call& c) {
           if (c.op == Op::Stat && c.path.ends_with(".jyrpart")) fs.report_size(c.path, 2);
         });
       }},
      {"every rename fails", [](MemoryFs& fs) { fs.fail_on(Op::Rename, "", CoreError::connection("gone")); }},
      {"the old file moves aside but the new one cannot take its place", [](MemoryFs& fs) {
         fs.fail_on(Op::Rename, "", CoreError::io(jyr_core::IoKind::AlreadyExists, "File exists"), 1);
         fs.before_call([&fs](const MemoryFs::Call& c) {
           // After the old file went aside, the new one's rename is refused.
           if (c.op == Op::Rename && c.path.ends_with(".jyrpart") && !fs.exists(kPath))
             fs.fail_on(Op::Rename, c.path, CoreError::permission("denied"), 1);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFs fs;
    fs.add_file(kPath, "the old file");
    c.fault(fs);
    auto r = replace_file(fs, kPath, bytes("the new file"));
    EXPECT_FALSE(r);
    EXPECT_EQ(fs.content(kPath), "the old file");
    EXPECT_EQ(folder_of(fs), std::vector<std::string>{kPath});
  }
}

}  // namespace
