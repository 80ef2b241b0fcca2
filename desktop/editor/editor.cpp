/*
 * Runs the editor window and decides how the program quits while that window exists. Targets
 * travel through a queue under a mutex: open_editor appends to it, then creates the window or
 * signals the existing one, and the page empties it in its own time. Quitting goes round in a
 * loop: quit_app asks the main window to close, on_close_requested refuses and asks the editor
 * page, and that page's own quit_app ends the program. register_editor has to run first, since it
 * sets up the queue, the commands and the window events.
 */
#include "desktop/editor/editor.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/editor/preview.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::editor {

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::editor_window";

bool editor_exists(platform::Host& host) {
  auto labels = host.window_labels();
  return std::find(labels.begin(), labels.end(), kEditorLabel) != labels.end();
}

std::shared_ptr<EditorQueue> queue(AppHandle& app) { return app.managed().get<EditorQueue>(); }

// Running transfers stop and pooled connections close; stopped workers get their moment to put
// their jobs back in the queue.
void shut_engine_down(AppHandle& app) { app.stop_engine(); }

}  // namespace

std::string error_text(const jyr_core::CoreError& e) { return e.text().empty() ? e.display() : e.text(); }

// Borrows the code of an empty invalid error and then replaces the message, so the template of
// that kind does not get into the text.
jyr_core::CommandError invalid_input(std::string message) {
  jyr_core::CommandError e = jyr_core::CoreError::invalid("").to_command_error();
  e.message = std::move(message);
  return e;
}

jyr_core::Result<jyr_core::Json> open_editor(AppState& state, std::vector<jyr_core::Json> targets) {
  AppHandle& app = *state.app;
  platform::Host& host = app.host();
  // Queued first: a window that is still starting finds them, and they stay if it cannot open.
  if (auto q = queue(app)) {
    // The lock ends with this block, before the window calls, so the page can take targets while a
    // window is being made.
    std::lock_guard lk(q->mu);
    for (auto& t : targets) q->targets.push_back(std::move(t));
  }
  if (!editor_exists(host)) {
    platform::WindowOptions w;
    w.label = std::string(kEditorLabel);
    w.page = "index.html";
    w.title = "JYR Transfer Editor";
    w.width = 1100;
    w.height = 760;
    w.min_width = 520;
    w.min_height = 320;
    if (auto r = host.create_window(w); !r) {
      // A window made meanwhile by a call of the same moment is brought forward instead.
      if (!editor_exists(host))
        throw commands::CommandRejection(invalid_input("Could not open the editor window: " + error_text(r.error())));
    } else {
      // A new window gets no event: its targets wait in the queue until the page asks. The calls
      // below serve a window that exists already.
      return jyr_core::Json(nullptr);
    }
  }
  (void)host.unminimize_window(kEditorLabel);
  (void)host.show_window(kEditorLabel);
  (void)host.focus_window(kEditorLabel);
  (void)host.emit_to(kEditorLabel, "editor-open", nullptr);
  return jyr_core::Json(nullptr);
}

jyr_core::Result<jyr_core::Json> editor_take_pending(AppState& state) {
  std::vector<jyr_core::Json> taken;
  if (auto q = queue(*state.app)) {
    std::lock_guard lk(q->mu);
    // Swapping under the lock empties the queue in one step, so two calls at the same moment
    // cannot both get a target.
    taken.swap(q->targets);
  }
  jyr_core::Json out = jyr_core::Json::array();
  for (auto& t : taken) out.push_back(std::move(t));
  return out;
}

jyr_core::Result<jyr_core::Json> quit_app(AppState& state, const std::string& window) {
  AppHandle& app = *state.app;
  // When the close request fails, for example because the main window is gone, control falls
  // through to the direct exit below.
  if (window != kEditorLabel && app.host().close_window(kMainLabel)) {
    JYR_DEBUG(kTarget, "quit asked from {}: through the main window's close request",
              window.empty() ? "outside the windows" : window);
    return jyr_core::Json(nullptr);
  }
  shut_engine_down(app);
  app.host().exit(0);
  return jyr_core::Json(nullptr);
}

// True lets the close go on. A refused close must leave the transfers running, so the engine is
// not stopped here but in on_destroyed.
bool on_close_requested(AppHandle& app, const std::string& label) {
  if (label != kMainLabel) return true;
  platform::Host& host = app.host();
  if (!editor_exists(host)) return true;
  (void)host.focus_window(kEditorLabel);
  (void)host.emit_to(kEditorLabel, "app-quit-requested", nullptr);
  return false;
}

void on_destroyed(AppHandle& app, const std::string& label) {
  if (label != kMainLabel) return;
  shut_engine_down(app);
  platform::Host& host = app.host();
  if (editor_exists(host)) (void)host.destroy_window(kEditorLabel);
}

void register_editor(AppHandle& app) {
  app.managed().manage(std::make_shared<EditorQueue>());
  auto& r = app.registry();
  r.add("open_editor", &open_editor);
  r.add("editor_take_pending", &editor_take_pending);
  r.add_from_window("quit_app", &quit_app);
  r.add("preview_in_browser", &preview_in_browser);
  r.add("open_url", &open_url);
  // The handlers keep this plain pointer, so the AppHandle must outlive the window events of its
  // host.
  AppHandle* handle = &app;
  app.host().set_window_events(platform::WindowEvents{
      [handle](const std::string& label) { return on_close_requested(*handle, label); },
      [handle](const std::string& label) { on_destroyed(*handle, label); },
  });
}

}  // namespace jyr_transfer_lib::editor
