#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace jyr_transfer_lib::commands {
class Reply;
}

namespace jyr_transfer_lib::platform {

using jyr_core::Json;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  std::vector<FileFilter> filters;
  // The folder the dialog starts in; empty leaves the choice to the dialog.
  std::string folder;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::vector<FileFilter> filters;
};

// A window of the program: its label (the name the program knows it by), its title and sizes,
// and the page of the program's own scheme it loads.
struct WindowOptions {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string page = "index.html";
};

// What happens to a window. The close-request answer decides whether the window closes: false
// holds the close back (the window stays, for example to ask the page first). A close request
// that the program lets through still goes to a page that asked to decide its window's closing
// itself (the page message {window: "holdClose"}); that page hears "jyr:close-requested" and
// removes its window when it agrees. Every way of quitting (the window's close button, Ctrl+Q,
// the session's end) is a close request of the window labelled "main".
struct WindowEvents {
  std::function<bool(const std::string& label)> close_requested;
  std::function<void(const std::string& label)> destroyed;
};

// One command call from a page: the window it came from, the command's name, the argument object
// as the page wrote it (JSON text), the reply that settles the page's promise, and which load of
// the window's page made the call (a reload is a new page).
struct CommandCall {
  std::string window;
  std::string name;
  std::string args_text;
  std::shared_ptr<commands::Reply> reply;
  std::uint64_t page = 0;
};

// A byte channel that a page handed to a command as an argument (the text "__CHANNEL__:{id}"):
// the page that made the call, and the page's own number for the channel.
struct PageChannelRef {
  std::string window;
  std::uint64_t page = 0;
  std::uint64_t id = 0;
  friend bool operator==(const PageChannelRef&, const PageChannelRef&) = default;
};
using CommandHandler = std::function<void(CommandCall call)>;

// A request of a registered URI scheme, and its answer. The responder may be called from any
// thread, later than the handler returns, and exactly once; a responder dropped unanswered fails
// the request.
struct SchemeRequest {
  std::string uri;
  std::string path;
  std::string method;
  std::string window;
  // The request's headers as the web view sent them, in their order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// An answer: the status, its content type (none when empty), further headers in their order and
// the body.
struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The value of the first header of that name (ASCII case ignored), if any.
  const std::string* header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
      if (same) return &v;
    }
    return nullptr;
  }
};

class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
  virtual void fail(std::string message) = 0;
};
using SchemeHandler = std::function<void(const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder)>;

// What the window framework gives the rest of the program: the per-user folders, the windows,
// the command and event traffic with the pages, byte channels, URI schemes, dialogs, the opener,
// notifications and the main thread's event loop. The desktop host implements it with GTK and
// WebKitGTK; the headless host serves the harness and tests.
//
// Every call may be made from any thread unless it says otherwise; what touches a window is
// carried to the main thread, in the order of the calls.
class Host {
 public:
  virtual ~Host() = default;

  // The per-user data folder (database, machine id); an error when it cannot be determined.
  virtual jyr_core::Result<std::filesystem::path> app_data_dir() = 0;
  // The per-user log folder, if the platform has one.
  virtual std::optional<std::filesystem::path> app_log_dir() = 0;

  // Sends an event to every window. False when it could not be sent.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Bytes of an ordered byte channel to the pages: chunks of one channel arrive in the order they
  // were sent, then its end. Default: nothing is sent.
  virtual void channel_send(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) {
    (void)channel_id;
    (void)bytes;
  }
  virtual void channel_end(std::uint64_t channel_id) { (void)channel_id; }

  // Sends one message over a page's channel: the bytes arrive whole and raw, in the order of the
  // sends, at that page only. `done` is called once, from any thread: true when the page has taken
  // the message (a page may take its time, to draw what it got first), false when it cannot have
  // it (the window is gone, its page was reloaded, or the page no longer knows the channel). A
  // host that ends first may never call it. Default: sent as a chunk of channel_send, taken at once.
  virtual void channel_message(const PageChannelRef& channel, std::vector<std::uint8_t> bytes,
                               std::function<void(bool taken)> done) {
    channel_send(channel.id, bytes);
    done(true);
  }

  // Opens a further window that loads a page of the program. An error when a window of that label
  // exists or the host has no windows (the default).
  virtual jyr_core::Result<void> create_window(const WindowOptions& options) {
    (void)options;
    return jyr_core::fail(jyr_core::CoreError::invalid("this host has no windows"));
  }
  // Closes the window of that label as if the user closed it (the close request may hold it back).
  // Default: false, there is none.
  virtual bool close_window(std::string_view label) {
    (void)label;
    return false;
  }
  // Brings the window of that label forward. Default: false, there is none.
  virtual bool focus_window(std::string_view label) {
    (void)label;
    return false;
  }
  // Restores the window of that label when it is minimised, and shows it when it is hidden.
  // Default: false, there is none.
  virtual bool unminimize_window(std::string_view label) {
    (void)label;
    return false;
  }
  virtual bool show_window(std::string_view label) {
    (void)label;
    return false;
  }
  // Removes the window of that label without a close request, from the event loop (also when
  // called there). Default: false, there is none.
  virtual bool destroy_window(std::string_view label) {
    (void)label;
    return false;
  }
  // Sends an event to the pages of the windows of that label only. False when it could not be
  // sent (an invalid event name). Default: to every window.
  virtual bool emit_to(std::string_view label, std::string_view event, const Json& payload) {
    (void)label;
    return emit(event, payload);
  }
  // The labels of the open windows. Default: none.
  virtual std::vector<std::string> window_labels() { return {}; }
  // Who hears of close requests and destroyed windows. Default: nobody.
  virtual void set_window_events(WindowEvents events) { (void)events; }

  // Who answers the pages' command calls. Default: the host has no pages and keeps nothing.
  virtual void set_command_handler(CommandHandler handler) { (void)handler; }
  // The commands the pages are told are registered. Default: kept nowhere.
  virtual void set_registered_commands(std::vector<std::string> names) { (void)names; }
  // Registers a further URI scheme of the pages; set before the first window opens. Default:
  // the host has no pages, so nothing is served.
  virtual void register_scheme(std::string scheme, SchemeHandler handler) {
    (void)scheme;
    (void)handler;
  }

  // File dialogs: the chosen path, or nothing when the user cancels. A folder dialog is an open
  // dialog with `directory` set.
  virtual std::optional<std::string> open_dialog(const OpenDialogOptions& options) = 0;
  virtual std::optional<std::string> save_dialog(const SaveDialogOptions& options) = 0;
  // Opens a URL or file with the default application.
  virtual jyr_core::Result<void> open_url(std::string_view url) = 0;
  // A desktop notification.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Runs `fn` on the main thread, from the event loop.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs the event loop on the calling (main) thread until exit() is called; returns the exit code.
  virtual int run_loop() = 0;
  virtual void exit(int code) = 0;
};

// The per-user folders on Linux (XDG base directories): the data folder
// ${XDG_DATA_HOME:-~/.local/share}/app.jyr.transfer and its "logs".
jyr_core::Result<std::filesystem::path> default_data_dir();

}  // namespace jyr_transfer_lib::platform
