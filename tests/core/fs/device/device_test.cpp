// The device backend's calls against the organisation test server's scripted answers: what each
// answer of the relay becomes, the wait while the computer is offline, and the shape of the calls.

#include <gtest/gtest.h>

#include <thread>

#include "core/fs/byte_io.hpp"
#include "core/fs/device/device.hpp"
#include "core/runtime/timings.hpp"
#include "tests/support/org_server.hpp"

namespace device = jyr_core::fs::device;
using jyr_core::CoreError;
using jyr_core::Json;

namespace {

constexpr const char* kCall = "/remote/dev-9/call";
constexpr const char* kToken = "tok_device+/=";

class DeviceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = jyr_test::OrgServer::open();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
    auto client = jyr_core::http::build_client(std::chrono::seconds(10));
    ASSERT_TRUE(client);
    dev_ = std::make_shared<device::DeviceFs>(device::DeviceFs::Fields{
        server_->url() + "/api/v1" + kCall, kToken, "Ada's laptop", std::move(*client)});
    auto t = jyr_core::runtime::timings();
    t.device_offline_retry = std::chrono::milliseconds(10);
    t.device_offline_wait = std::chrono::milliseconds(100);
    timings_.emplace(t);
  }

  // Scripts the next answers of the call address.
  void answer(Json a) const {
    a["method"] = "POST";
    a["path"] = kCall;
    server_->script(a);
  }
  Json calls() const { return server_->requests("POST", kCall); }

  std::optional<jyr_test::OrgServer> server_;
  std::shared_ptr<device::DeviceFs> dev_;
  std::optional<jyr_core::runtime::ScopedTimings> timings_;
};

TEST(DeviceCall, TheCallIsCompactWithItsKeysInByteOrder) {
  device::Call c;
  c.op = "write";
  c.path = "/Photos/\"a\".jpg";
  c.offset = 4096;
  c.truncate = false;
  c.data = "AAE=";
  c.len = 3;
  c.to = "/b";
  EXPECT_EQ(c.text(),
            R"({"data":"AAE=","len":3,"offset":4096,"op":"write","path":"/Photos/\"a\".jpg","to":"/b","truncate":false})");
  device::Call home;
  home.op = "home";
  EXPECT_EQ(home.text(), R"({"op":"home"})");
}

TEST(DeviceCall, EachFailingStatusMapsToItsError) {
  struct Case {
    int status;
    std::optional<std::string> body;
    CoreError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {401, R"({"message":"expired"})", CoreError::Kind::Auth, "expired"},
      {401, std::nullopt, CoreError::Kind::Auth, "the request failed"},
      {403, R"({"message":"read-only"})", CoreError::Kind::Permission, "read-only"},
      {404, "<html>", CoreError::Kind::NotFound, "the request failed"},
      {404, R"({"message":"not found: /a/b"})", CoreError::Kind::NotFound, "/a/b"},
      {404, R"({"message":"not found:"})", CoreError::Kind::NotFound, "not found:"},
      {404, R"({"message":42})", CoreError::Kind::NotFound, "the request failed"},
      {502, R"({"message":"bad gateway"})", CoreError::Kind::Connection, "bad gateway"},
      {503, R"({"message":"offline"})", CoreError::Kind::Connection, "offline"},
      {504, R"(["message"])", CoreError::Kind::Connection, "the request failed"},
      {500, R"({"message":"disk full"})", CoreError::Kind::Protocol, "disk full"},
      {302, "", CoreError::Kind::Protocol, "the request failed"},
      {400, R"({"message":"bad token tok_x"})", CoreError::Kind::Protocol, "bad token ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto e = device::status_error(c.status, c.body, "tok_x");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST_F(DeviceCalls, AnOfflineComputerIsTriedAgainUntilItAnswers) {
  answer({{"status", 503}, {"body", {{"message", "offline"}}}, {"times", 5}});
  answer({{"status", 200}, {"raw", "\"/home/ada\""}});
  auto home = dev_->home();
  ASSERT_TRUE(home) << home.error().display();
  EXPECT_EQ(*home, "/home/ada");
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(DeviceCalls, AComputerThatStaysOfflineFailsAfterTheWholeWait) {
  answer({{"status", 503}, {"body", {{"message", "offline"}}}, {"times", 0}});
  auto home = dev_->home();
  ASSERT_FALSE(home);
  EXPECT_TRUE(home.error().is(CoreError::Kind::Connection));
  EXPECT_EQ(home.error().text(), "offline");
  EXPECT_EQ(calls().size(), 11u);
}

TEST_F(DeviceCalls, OtherConnectionFailuresAreNotTriedAgain) {
  answer({{"status", 502}, {"body", {{"message", "the relay is down"}}}, {"times", 0}});
  auto r = dev_->mkdir("/Photos/new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the relay is down");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(DeviceCalls, A401MarksTheBackendNotAliveAndTheTokenGoesOnlyInTheHeader) {
  EXPECT_TRUE(dev_->is_alive());
  answer({{"status", 401}, {"body", {{"message", std::string("unknown token ") + kToken}}}});
  auto r = dev_->list("/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Auth));
  EXPECT_EQ(r.error().text(), "unknown token ***");
  EXPECT_FALSE(dev_->is_alive());
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  EXPECT_EQ(sent[0]["body"], (Json{{"op", "list"}, {"path", "/"}}));
}

TEST_F(DeviceCalls, AnswersAreReadStrictly) {
  // home: a text, else "/".
  answer({{"status", 200}, {"body", nullptr}});
  EXPECT_EQ(dev_->home().value(), "/");
  answer({{"status", 200}, {"body", 7}});
  EXPECT_EQ(dev_->home().value(), "/");
  // list: an array of entries; the optional members may be missing, "hidden" may not.
  answer({{"status", 200}, {"body", {{"name", "a"}}}});
  auto not_array = dev_->list("/");
  ASSERT_FALSE(not_array);
  EXPECT_TRUE(not_array.error().is(CoreError::Kind::Database));
  Json entry = {{"name", "a.txt"}, {"path", "/Docs/a.txt"}, {"kind", "file"}, {"size", 5}, {"hidden", false}};
  answer({{"status", 200}, {"body", Json::array({entry})}});
  auto listed = dev_->list("/Docs");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "/Docs/a.txt");
  EXPECT_FALSE((*listed)[0].modified);
  Json no_hidden = entry;
  no_hidden.erase("hidden");
  answer({{"status", 200}, {"body", Json::array({entry, no_hidden})}});
  auto partial = dev_->list("/Docs");
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().is(CoreError::Kind::Database));
  EXPECT_NE(partial.error().text().find("hidden"), std::string::npos);
  Json odd_kind = entry;
  odd_kind["kind"] = "pipe";
  answer({{"status", 200}, {"body", Json::array({odd_kind})}});
  EXPECT_FALSE(dev_->list("/Docs"));
  // stat: 404 and null are "nothing there".
  answer({{"status", 404}, {"body", {{"message", "not found: /Docs/b"}}}});
  auto missing = dev_->stat("/Docs/b");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  answer({{"status", 200}, {"body", nullptr}});
  EXPECT_FALSE(dev_->stat("/Docs/b").value());
  // An empty body is not JSON, even where the answer is ignored.
  answer({{"status", 200}, {"raw", ""}});
  auto empty = dev_->mkdir("/Docs/c");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(CoreError::Kind::Database));
}

TEST_F(DeviceCalls, ReadsStopAtTheEndAndUploadsTruncateOnlyFromTheStart) {
  answer({{"status", 200}, {"raw", "hello"}, {"content_type", "application/octet-stream"}});
  auto bytes = dev_->read_range("/Docs/a.txt", 0, 10);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello");
  EXPECT_TRUE(dev_->read_range("/Docs/a.txt", 3, 0).value().empty());
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], (Json{{"len", 10}, {"offset", 0}, {"op", "read"}, {"path", "/Docs/a.txt"}}));

  // A computer that sends more than was asked for is refused.
  answer({{"status", 200}, {"raw", "hello world"}});
  EXPECT_FALSE(dev_->read_range("/Docs/a.txt", 0, 4));

  server_->clear_log();
  answer({{"status", 200}, {"body", nullptr}, {"times", 2}});
  const std::vector<std::uint8_t> data = {1, 2, 3};
  jyr_core::fs::SpanReader from_start(data);
  EXPECT_EQ(dev_->upload("/Docs/b.bin", 0, from_start, {}).value(), 3u);
  jyr_core::fs::SpanReader resumed(data);
  EXPECT_EQ(dev_->upload("/Docs/b.bin", 4096, resumed, {}).value(), 3u);
  sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"]["truncate"], true);
  EXPECT_EQ(sent[0]["body"]["offset"], 0);
  EXPECT_EQ(sent[1]["body"]["truncate"], false);
  EXPECT_EQ(sent[1]["body"]["offset"], 4096);
}

TEST_F(DeviceCalls, ACancelledTransferStopsWaitingForTheComputer) {
  answer({{"status", 503}, {"body", {{"message", "offline"}}}, {"times", 0}});
  auto t = jyr_core::runtime::timings();
  t.device_offline_retry = std::chrono::seconds(30);
  t.device_offline_wait = std::chrono::seconds(60);
  jyr_core::runtime::ScopedTimings slow(t);
  jyr_core::runtime::CancelToken cancel;
  std::thread stopper([&] {
    while (calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  jyr_core::fs::BytesWriter sink;
  auto r = dev_->download("/Docs/a.txt", 0, sink, cancel);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
}

}  // namespace
