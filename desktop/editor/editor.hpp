#pragma once

// The editor window (label "editor") beside the main one, and quitting while it may hold unsaved
// work. The main window queues files for it with `open_editor`; its page takes them with
// `editor_take_pending`. A close request of the main window while the editor window exists is
// held back and the editor page is asked (`app-quit-requested`); it quits with `quit_app` when
// its user lets it. Every other way of quitting is that same close request, so unsaved work in
// the editor is never lost:
//
//   editor::register_editor(app);   // the queue, the commands and the main window's events

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jyr_transfer_lib {
class AppHandle;
struct AppState;
}  // namespace jyr_transfer_lib

namespace jyr_transfer_lib::editor {

inline constexpr std::string_view kEditorLabel = "editor";
inline constexpr std::string_view kMainLabel = "main";

// The targets queued for the editor page, oldest first. The program never looks inside them.
struct EditorQueue {
  std::mutex mu;
  std::vector<jyr_core::Json> targets;
};

// The failure of the editor commands: INVALID_INPUT with the message exactly as given.
jyr_core::CommandError invalid_input(std::string message);

// The plain text of a failure of the window framework or the opener (its detail, without the
// template of its kind).
std::string error_text(const jyr_core::CoreError& e);

jyr_core::Result<jyr_core::Json> open_editor(AppState& state, std::vector<jyr_core::Json> targets);
jyr_core::Result<jyr_core::Json> editor_take_pending(AppState& state);
// From the editor page (its user agreed): the engine stops and the program exits with code 0.
// From anywhere else: the close request of the main window, which asks the editor page first.
jyr_core::Result<jyr_core::Json> quit_app(AppState& state, const std::string& window);

// The main window's close requests and its end; other windows' events are left alone.
bool on_close_requested(AppHandle& app, const std::string& label);
void on_destroyed(AppHandle& app, const std::string& label);

// Registers the queue, the commands of the editor window and of the browser preview, and the
// window events.
void register_editor(AppHandle& app);

}  // namespace jyr_transfer_lib::editor
