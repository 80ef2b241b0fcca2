// The editor window's hand-over and quitting: the queue, making or bringing forward the window,
// the main window's held close request, its end, and quit_app by who calls it.
#include <gtest/gtest.h>

#include <future>

#include "core/engine/engine.hpp"
#include "desktop/editor/editor.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace editor = jyr_transfer_lib::editor;
using jyr_core::Json;
using jyr_test::call_command;
using jyr_test::call_command_from;

// Each test gets an app with a working window host and an open main window, but no editor window
// until open() asks for one. Messages aimed at one window are read from emitted_to() as
// "label:event", and requests() lists what was asked of the windows, in order.
struct EditorWindow : testing::Test {
  // Declared ahead of app so that it is destroyed after it, and the folder outlives the app whose
  // state was made from it.
  jyr_test::TempDir dir{"jyr-editor"};
  std::unique_ptr<jyr_test::TestApp> app;
  std::vector<std::string> events;
  std::mutex mu;

  void SetUp() override {
    app = std::make_unique<jyr_test::TestApp>(jyr_test::stored_app_state(dir.path()));
    app->host.enable_windows();
    app->host.set_sink([this](std::string_view e, const Json&) {
      std::lock_guard lk(mu);
      events.emplace_back(e);
    });
    editor::register_editor(app->app);
    // Being created first, main is entry 0 of created_windows(), and the editor is entry 1.
    ASSERT_TRUE(app->host.create_window({.label = "main"}));
  }
  jyr_test::CommandAnswer open(Json targets) { return call_command(app->app, "open_editor", {{"targets", targets}}); }
  std::vector<std::string> requests() { return app->host.window_requests(); }
};

TEST_F(EditorWindow, TwoOpensBeforeThePageStartsQueueBothAndATakeGetsThemInOrderOnce) {
  ASSERT_TRUE(open(Json::array({{{"path", "/a"}}})).ok);
  auto r = open(Json::array({{{"path", "/b"}}, {{"path", "/c"}}}));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, nullptr);
  auto windows = app->host.created_windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].label, "editor");
  EXPECT_EQ(windows[1].title, "JYR Transfer Editor");
  EXPECT_EQ(windows[1].page, "index.html");
  EXPECT_EQ(std::tie(windows[1].width, windows[1].height, windows[1].min_width, windows[1].min_height),
            std::make_tuple(1100, 760, 520, 320));
  // The second call found the window: brought forward, then told.
  auto req = requests();
  // Only the last three requests belong to the second open; the iterator arithmetic needs at least
  // three entries in the list.
  std::vector<std::string> tail(req.end() - 3, req.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unminimize:editor", "show:editor", "focus:editor"}));
  // Two opens but a single message: the open that creates the window sends none, since the page
  // collects the queue itself once it starts.
  EXPECT_EQ(app->host.emitted_to(), std::vector<std::string>{"editor:editor-open"});
  auto taken = call_command(app->app, "editor_take_pending");
  // The targets of both calls come back as one flat array in call order, and taking them empties
  // the queue, so the next take gives an empty array.
  EXPECT_EQ(taken.value, Json::parse(R"([{"path":"/a"},{"path":"/b"},{"path":"/c"}])"));
  EXPECT_EQ(call_command(app->app, "editor_take_pending").value, Json::array());
}

TEST_F(EditorWindow, AnEmptyOpenStillBringsTheWindowAndAFailedOneKeepsItsTargets) {
  // An empty list still creates the window, and the second empty open still sends the message to
  // the existing one.
  ASSERT_TRUE(open(Json::array()).ok);
  EXPECT_EQ(app->host.window_labels(), (std::vector<std::string>{"main", "editor"}));
  ASSERT_TRUE(open(Json::array()).ok);
  EXPECT_EQ(app->host.emitted_to(), std::vector<std::string>{"editor:editor-open"});
  // Not an array: the dispatcher's argument error.
  auto bad = call_command(app->app, "open_editor", {{"targets", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("invalid args `targets` for command `open_editor`"), std::string::npos) << bad.text;
}

TEST_F(EditorWindow, AWindowThatCannotOpenAnswersInvalidInputAndItsTargetsWait) {
  // Giving a reason makes window creation fail with that text, which then appears at the end of
  // the error message.
  app->host.enable_windows("no display");
  auto r = open(Json::array({"t"}));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json::parse(R"({"code":"INVALID_INPUT","message":"Could not open the editor window: no display","retryable":false})"));
  // A failed open does not drop its targets: they stay queued for the next take. The plain string
  // shows that a target need not be an object with a path.
  EXPECT_EQ(call_command(app->app, "editor_take_pending").value, Json::array({"t"}));
}

TEST_F(EditorWindow, ClosingTheMainWindowWhileTheEditorIsOpenIsHeldEachTime) {
  ASSERT_TRUE(open(Json::array()).ok);
  // The true result does not mean that the window is gone: both labels are still listed below, and
  // each attempt sends the editor another quit request.
  EXPECT_TRUE(app->host.close_window("main"));
  EXPECT_TRUE(app->host.close_window("main"));
  EXPECT_EQ(app->host.window_labels(), (std::vector<std::string>{"main", "editor"}));
  EXPECT_EQ(app->host.emitted_to(), (std::vector<std::string>{"editor:app-quit-requested", "editor:app-quit-requested"}));
  // Other windows' requests, and labels that only look like main, are left alone.
  EXPECT_TRUE(editor::on_close_requested(app->app, "Main"));
  EXPECT_TRUE(editor::on_close_requested(app->app, "main2"));
}

TEST_F(EditorWindow, WithoutAnEditorTheMainWindowClosesAndTheEngineStops) {
  EXPECT_TRUE(app->host.close_window("main"));
  EXPECT_TRUE(app->host.window_labels().empty());
  // Closing main without an editor also ends the engine's work, with nobody to ask first.
  EXPECT_TRUE(app->app.state()->engine->shutdown_token().is_cancelled());
  EXPECT_TRUE(events.empty());
}

TEST_F(EditorWindow, WhenTheMainWindowGoesTheEditorGoesWithoutACloseRequest) {
  ASSERT_TRUE(open(Json::array()).ok);
  // Calls the handler directly without closing the window, so main stays in the host's list and
  // only the handler's effect on the editor is seen.
  editor::on_destroyed(app->app, "main");
  // The editor's removal is queued work, so it has to run before the labels are compared.
  app->host.run_pending();
  EXPECT_EQ(app->host.window_labels(), (std::vector<std::string>{"main"}));  // the test's own main stays
  auto req = requests();
  EXPECT_EQ(req.back(), "destroy:editor");
  EXPECT_EQ(std::count(req.begin(), req.end(), "close:editor"), 0);
}

TEST_F(EditorWindow, QuitFromTheMainPageAsksTheEditorAndQuitFromTheEditorEnds) {
  ASSERT_TRUE(open(Json::array()).ok);
  // The calling window decides the outcome: from main, with an editor open, quit_app only sends
  // the question, and the engine keeps running.
  auto r = call_command_from(app->app, "main", "quit_app");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(app->host.emitted_to().back(), "editor:app-quit-requested");
  EXPECT_EQ(app->host.window_labels().size(), 2u);
  EXPECT_FALSE(app->app.state()->engine->shutdown_token().is_cancelled());
  // The editor page asked its user, who agreed.
  r = call_command_from(app->app, "editor", "quit_app");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(app->app.state()->engine->shutdown_token().is_cancelled());
  // The quit has already been asked for, so the loop returns with exit code 0 instead of waiting.
  EXPECT_EQ(app->host.run_loop(), 0);
}

TEST_F(EditorWindow, QuitWithoutWindowsEndsAtOnce) {
  editor::on_destroyed(app->app, "main");
  app->host.run_pending();
  jyr_test::TempDir other{"jyr-editor-bare"};
  // This second app has no windows enabled and none created, so quit_app finds no editor to ask
  // and ends directly.
  jyr_test::TestApp bare(jyr_test::stored_app_state(other.path()));
  editor::register_editor(bare.app);
  ASSERT_TRUE(call_command(bare.app, "quit_app").ok);
  EXPECT_EQ(bare.host.run_loop(), 0);
}

}  // namespace
