// The WebDAV backend against a real server (rclone serve webdav, with Basic authentication).

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs/webdav/webdav.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using namespace std::chrono_literals;
using webdav::WebDavFs;

namespace {

// Each test gets its own connection and a server folder named after it, made in SetUp and removed
// in TearDown, so tests do not see one another's files.
class WebDavReal : public testing::Test {
 protected:
  void SetUp() override {
    auto env = jyr_test::peer_env("webdav");
    // Without the peer's settings the test fails rather than being skipped. A fatal failure in
    // SetUp keeps the test body from running, but TearDown still runs.
    ASSERT_TRUE(env) << env.error();
    env_ = *env;
    auto fs = WebDavFs::connect(env_["WEBDAV_HOST"], static_cast<std::uint16_t>(std::stoi(env_["WEBDAV_PORT"])), false,
                                env_["WEBDAV_USER"], env_["WEBDAV_PASS"], 5s);
    ASSERT_TRUE(fs);
    dav_ = *fs;
    dir_ = "/" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(dav_->mkdir(dir_));
  }
  void TearDown() override {
    // dav_ is still null when SetUp failed before connecting. A failed removal is ignored and does
    // not fail the test.
    if (dav_) (void)dav_->remove_all(dir_);
  }
  Result<std::uint64_t> put(const std::string& path, const std::string& content) {
    // The reader works on the bytes of content, which the caller keeps alive until upload returns.
    SpanReader r(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return dav_->upload(path, 0, r, runtime::CancelToken());
  }
  std::string get(const std::string& path, std::uint64_t offset = 0) {
    BytesWriter sink;
    auto n = dav_->download(path, offset, sink, runtime::CancelToken());
    // An error comes back as text in angle brackets, so a comparison with the expected content
    // fails and prints the cause.
    if (!n) return "<" + n.error().display() + ">";
    return std::string(sink.bytes().begin(), sink.bytes().end());
  }
  std::vector<std::string> names(const std::string& path) {
    auto l = dav_->list(path);
    if (!l) return {"<" + l.error().display() + ">"};
    std::vector<std::string> out;
    // Folders get a trailing slash, so one list of names checks the kinds as well; sorting makes
    // the result independent of the server's order.
    for (const auto& e : *l) out.push_back(e.name + (e.kind == EntryKind::Dir ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::string, std::string> env_;
  std::shared_ptr<WebDavFs> dav_;
  std::string dir_;
};

using Names = std::vector<std::string>;

TEST_F(WebDavReal, FilesAndFoldersRoundTrip) {
  EXPECT_EQ(dav_->home().value(), "/");
  ASSERT_TRUE(put(dir_ + "/a b+c.txt", "hello world"));
  ASSERT_TRUE(dav_->mkdir(dir_ + "/sub"));
  ASSERT_TRUE(put(dir_ + "/sub/\xc3\xa9t\xc3\xa9.txt", "summer"));
  EXPECT_EQ(names(dir_), (Names{"a b+c.txt", "sub/"}));
  EXPECT_EQ(names(dir_ + "/sub"), (Names{"\xc3\xa9t\xc3\xa9.txt"}));
  auto st = dav_->stat(dir_ + "/a b+c.txt");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->size, 11u);
  EXPECT_TRUE((*st)->modified.has_value());
  // A missing path is a successful answer without an entry, not an error.
  EXPECT_EQ(dav_->stat(dir_ + "/nothing").value(), std::nullopt);
  EXPECT_EQ(get(dir_ + "/a b+c.txt"), "hello world");
  EXPECT_EQ(get(dir_ + "/a b+c.txt", 6), "world");
  auto range = dav_->read_range(dir_ + "/a b+c.txt", 2, 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(std::string(range->begin(), range->end()), "llo");
}

TEST_F(WebDavReal, RenameMovesButNeverOverwrites) {
  ASSERT_TRUE(put(dir_ + "/one", "1"));
  ASSERT_TRUE(put(dir_ + "/two", "2"));
  EXPECT_EQ(dav_->rename(dir_ + "/one", dir_ + "/two").error(), CoreError::storage(dir_ + "/one: already exists"));
  ASSERT_TRUE(dav_->rename(dir_ + "/one", dir_ + "/three"));
  EXPECT_EQ(names(dir_), (Names{"three", "two"}));
  // The refused rename must have left the target's content alone: "2", not "1".
  EXPECT_EQ(get(dir_ + "/two"), "2");
}

TEST_F(WebDavReal, MissingParentsAndWrongPasswordsGiveTheirErrors) {
  EXPECT_TRUE(dav_->mkdir(dir_ + "/no/such").error().is(CoreError::Kind::NotFound));
  auto bad = WebDavFs::connect(env_["WEBDAV_HOST"], static_cast<std::uint16_t>(std::stoi(env_["WEBDAV_PORT"])), false,
                               env_["WEBDAV_USER"], "wrong", 5s);
  ASSERT_TRUE(bad);
  // connect succeeds even with a wrong password; the rejection surfaces in home().
  EXPECT_EQ((*bad)->home().error(), CoreError::auth("the server rejected the user name or password"));
}

TEST_F(WebDavReal, ALargeUploadStreamsAndComesBackWhole) {
  std::string big(20'000'003, '\0');
  // The pattern repeats after 251 bytes, a prime, so blocks of a power-of-two size that are lost
  // or swapped change the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  auto n = put(dir_ + "/big.bin", big);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 20 MB texts.
  EXPECT_TRUE(get(dir_ + "/big.bin") == big);
  ASSERT_TRUE(dav_->remove_all(dir_ + "/big.bin"));
  EXPECT_EQ(names(dir_), Names{});
}

}  // namespace
