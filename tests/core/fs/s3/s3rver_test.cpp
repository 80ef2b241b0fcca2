// The S3 backend against a real S3 server (the s3rver peer, over TLS with the test CA).

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/fs/s3/s3.hpp"
#include "tests/support/peers.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using namespace std::chrono_literals;

namespace {

struct S3rver {
  std::string host;
  std::uint16_t port = 0;
  std::string access, secret;
};

S3rver peer() {
  auto env = jyr_test::peer_env("s3rver");
  if (!env) throw std::runtime_error(env.error());
  ::setenv("SSL_CERT_FILE", env->at("S3RVER_CA_FILE").c_str(), 1);
  return {env->at("S3RVER_HOST"), static_cast<std::uint16_t>(std::stoi(env->at("S3RVER_PORT"))),
          env->at("S3RVER_ACCESS_KEY"), env->at("S3RVER_SECRET_KEY")};
}

class S3Real : public testing::Test {
 protected:
  void SetUp() override {
    p_ = peer();
    auto fs = s3::S3Fs::connect(p_.host, p_.port, std::nullopt, p_.access, p_.secret, 5s);
    ASSERT_TRUE(fs) << fs.error().display();
    fs_ = *fs;
    bucket_ = "/" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : bucket_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto made = fs_->mkdir(bucket_);
    ASSERT_TRUE(made) << made.error().display();
  }
  void TearDown() override {
    if (fs_) (void)fs_->remove_all(bucket_);
  }
  Result<std::uint64_t> put(const std::string& path, const std::string& content) {
    SpanReader r(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return fs_->upload(path, 0, r, runtime::CancelToken());
  }
  std::string get(const std::string& path, std::uint64_t offset = 0) {
    BytesWriter sink;
    auto n = fs_->download(path, offset, sink, runtime::CancelToken());
    if (!n) return "<" + n.error().display() + ">";
    return std::string(sink.bytes().begin(), sink.bytes().end());
  }
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    auto l = fs_->list(path);
    if (!l) return {"<" + l.error().display() + ">"};
    for (const auto& e : *l) out.push_back(e.name + (e.kind == EntryKind::Dir ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  S3rver p_;
  std::shared_ptr<s3::S3Fs> fs_;
  std::string bucket_;
};

using Names = std::vector<std::string>;

TEST_F(S3Real, FilesAndFoldersRoundTrip) {
  ASSERT_TRUE(put(bucket_ + "/a.txt", "hello world"));
  ASSERT_TRUE(fs_->mkdir(bucket_ + "/dir"));
  ASSERT_TRUE(put(bucket_ + "/dir/inner.txt", "inner"));
  EXPECT_EQ(names(bucket_), (Names{"a.txt", "dir/"}));
  EXPECT_EQ(names(bucket_ + "/dir"), (Names{"inner.txt"}));
  auto root = names("/");
  EXPECT_NE(std::find(root.begin(), root.end(), bucket_.substr(1) + "/"), root.end());

  auto st = fs_->stat(bucket_ + "/a.txt");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->size, 11u);
  EXPECT_TRUE((*st)->modified.has_value());
  auto dir = fs_->stat(bucket_ + "/dir");
  ASSERT_TRUE(dir) << dir.error().display();
  ASSERT_TRUE(*dir);
  EXPECT_EQ((*dir)->kind, EntryKind::Dir);
  EXPECT_EQ(fs_->stat(bucket_ + "/nothing").value(), std::nullopt);

  EXPECT_EQ(get(bucket_ + "/a.txt"), "hello world");
  EXPECT_EQ(get(bucket_ + "/a.txt", 6), "world");
  auto range = fs_->read_range(bucket_ + "/a.txt", 2, 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(std::string(range->begin(), range->end()), "llo");
  auto past = fs_->read_range(bucket_ + "/a.txt", 100, 3);
  ASSERT_TRUE(past) << past.error().display();
  EXPECT_TRUE(past->empty());
}

TEST_F(S3Real, RenamesMoveFilesAndWholeFolders) {
  ASSERT_TRUE(put(bucket_ + "/f.txt", "f"));
  ASSERT_TRUE(fs_->rename(bucket_ + "/f.txt", bucket_ + "/g.txt"));
  ASSERT_TRUE(fs_->mkdir(bucket_ + "/a"));
  ASSERT_TRUE(put(bucket_ + "/a/1", "one"));
  ASSERT_TRUE(put(bucket_ + "/a/s/2", "two"));
  ASSERT_TRUE(fs_->rename(bucket_ + "/a", bucket_ + "/z"));
  EXPECT_EQ(names(bucket_), (Names{"g.txt", "z/"}));
  EXPECT_EQ(names(bucket_ + "/z"), (Names{"1", "s/"}));
  EXPECT_EQ(get(bucket_ + "/z/s/2"), "two");
  EXPECT_TRUE(fs_->rename(bucket_ + "/none", bucket_ + "/x").error().is(CoreError::Kind::NotFound));
  auto removed = fs_->remove_all(bucket_ + "/z");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(names(bucket_), (Names{"g.txt"}));
}

TEST_F(S3Real, AMultipartUploadComesBackWhole) {
  std::string big(s3::kChunk + 3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  auto n = put(bucket_ + "/big.bin", big);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, big.size());
  EXPECT_TRUE(get(bucket_ + "/big.bin") == big);
}

TEST_F(S3Real, EnsureDirMakesTheBucketAndTheMarkers) {
  std::string fresh = bucket_ + "-fresh";
  auto made = fs_->ensure_dir(fresh + "/a/b");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(names(fresh), (Names{"a/"}));
  EXPECT_EQ(names(fresh + "/a"), (Names{"b/"}));
  ASSERT_TRUE(fs_->remove_all(fresh));
  EXPECT_EQ(fs_->stat(fresh).value(), std::nullopt);
}

TEST_F(S3Real, AnUnknownAccessKeyIsRefused) {
  // s3rver checks access key ids but not V4 signatures (the botocore oracle checks those); it
  // lists buckets without a key, so the refusal may only show on a bucket.
  auto fs = s3::S3Fs::connect(p_.host, p_.port, std::nullopt, "NOBODY", p_.secret, 5s);
  if (!fs) {
    EXPECT_EQ(fs.error(), CoreError::auth("the storage service rejected the access key or secret"));
    return;
  }
  auto l = (*fs)->list(bucket_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), CoreError::auth("the storage service rejected the access key or secret"));
}

}  // namespace
