/*
 * Plays the page's part against AppPrompter: a login blocks in ask, usually on its own thread,
 * while the test thread picks up the "auth-prompt" event and passes its id to answer. The host's
 * sink records the events under the fixture's mutex, since they can arrive on the asking thread.
 * Both sides share one PendingPrompts, which ties an answer to its waiting question by id. A
 * question may end by answer, cancel, timeout or a failed send, and the tests check what ask then
 * returns.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/platform/headless_host.hpp"
#include "desktop/shell/prompter.hpp"

using jyr_core::Json;
using jyr_core::PromptQuestion;
using namespace jyr_transfer_lib;
using namespace std::chrono_literals;

namespace {

// Collects "auth-prompt" events and lets the test answer them.
struct PromptFixture : ::testing::Test {
  PromptFixture() {
    host.set_sink([this](std::string_view event, const Json& payload) {
      std::lock_guard lk(mu);
      if (event == "auth-prompt") events.push_back(payload);
      cv.notify_all();
    });
  }

  // Here n counts from one and includes events already received, so wait_event(1) returns at once
  // if the first has come. On a timeout it records a failure and returns a null Json instead of
  // indexing past the end.
  Json wait_event(std::size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return events.size() >= n; }));
    return events.size() >= n ? events[n - 1] : Json();
  }

  platform::HeadlessHost host;
  std::shared_ptr<prompter::PendingPrompts> pending = std::make_shared<prompter::PendingPrompts>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events;
};

}  // namespace

TEST_F(PromptFixture, AnswersReachTheAskingLoginOnce) {
  prompter::AppPrompter p(host, pending);
  // The async policy is needed: a deferred call would run ask only inside get, so no event would
  // come while the test waits for one.
  auto asked = std::async(std::launch::async, [&] {
    return p.ask("bob@example.org:22", "Two-factor", "Enter the code", {{"Code: ", false}, {"Name: ", true}}, {});
  });
  Json ev = wait_event(1);
  EXPECT_EQ(ev.dump().substr(0, 7), R"({"id":")");
  EXPECT_EQ(ev["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(ev["prompts"].dump(), R"([{"prompt":"Code: ","echo":false},{"prompt":"Name: ","echo":true}])");
  // Iteration follows the object's own key order, so this comparison also fails if the keys come
  // out sorted, with "instructions" before "name".
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "server", "name", "instructions", "prompts"}));

  prompter::answer(*pending, ev["id"], std::vector<std::string>{"123456", "bob"});
  prompter::answer(*pending, ev["id"], std::vector<std::string>{"second"});  // dropped
  auto got = asked.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"123456", "bob"}));
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(PromptFixture, NoQuestionsStillAsksAndACancelEndsTheWaitAtOnce) {
  prompter::AppPrompter p(host, pending);
  auto asked = std::async(std::launch::async, [&] { return p.ask("srv", "", "", {}, {}); });
  Json ev = wait_event(1);
  EXPECT_EQ(ev["prompts"], Json::array());
  prompter::answer(*pending, ev["id"], std::nullopt);
  EXPECT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(asked.get().has_value());
}

// A connect given up (its tab closed) while the question waits ends the wait with no answer.
TEST_F(PromptFixture, AGivenUpConnectEndsTheQuestionsWait) {
  prompter::AppPrompter p(host, pending);
  jyr_core::runtime::CancelToken connect;
  auto asked = std::async(std::launch::async, [&] { return p.ask("srv", "", "", {{"Code: ", false}}, connect); });
  (void)wait_event(1);
  connect.cancel();
  // ASSERT stops the test here if the wait is still running; the get below would otherwise block
  // on it.
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(asked.get().has_value());
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(PromptFixture, ATimedOutPromptGetsNoneAndALateAnswerIsDropped) {
  prompter::AppPrompter p(host, pending, 50ms);
  auto got = p.ask("srv", "", "", {{"Code: ", false}}, {});
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(pending->size(), 0u);
  // The event was recorded while ask ran, so wait_event finds it at once and supplies the id of a
  // question that has already ended.
  prompter::answer(*pending, wait_event(1)["id"], std::vector<std::string>{"late"});  // no effect, no crash
}

TEST_F(PromptFixture, ConcurrentLoginsGetTheirOwnAnswers) {
  prompter::AppPrompter p(host, pending);
  auto a = std::async(std::launch::async, [&] { return p.ask("a", "", "", {{"A", false}}, {}); });
  auto b = std::async(std::launch::async, [&] { return p.ask("b", "", "", {{"B", false}}, {}); });
  wait_event(2);
  std::vector<Json> evs;
  {
    std::lock_guard lk(mu);
    evs = events;
  }
  ASSERT_NE(evs[0]["id"], evs[1]["id"]);
  // Either login may have asked first, so the reply is built from the event's server name, not its
  // position. Crossed answers would give login a the text "b".
  for (const auto& ev : evs) prompter::answer(*pending, ev["id"], std::vector<std::string>{ev["server"]});
  EXPECT_EQ(*a.get(), std::vector<std::string>{"a"});
  EXPECT_EQ(*b.get(), std::vector<std::string>{"b"});
}

TEST(Prompter, WithoutAPageTheLoginGetsNoneAtOnce) {
  platform::HeadlessHost host;  // no sink: the event cannot be sent
  auto pending = std::make_shared<prompter::PendingPrompts>();
  prompter::AppPrompter p(host, pending);
  EXPECT_FALSE(p.ask("srv", "", "", {{"Code: ", false}}, {}).has_value());
  EXPECT_EQ(pending->size(), 0u);
}
