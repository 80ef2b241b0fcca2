#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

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
};

struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::vector<FileFilter> filters;
};

// What the window framework gives the rest of the program: the per-user folders, the one event
// sink towards the page, dialogs, the opener, notifications and the main thread's event loop.
// The desktop host implements it with GTK and WebKitGTK; the headless host serves the harness and tests.
class Host {
 public:
  virtual ~Host() = default;

  // The per-user data folder (database, machine id); an error when it cannot be determined.
  virtual jyr_core::Result<std::filesystem::path> app_data_dir() = 0;
  // The per-user log folder, if the platform has one.
  virtual std::optional<std::filesystem::path> app_log_dir() = 0;

  // Sends an event to every window. False when it could not be sent.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // File dialogs: the chosen path, or nothing when the user cancels.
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

// The per-user folders on Linux: ${XDG_DATA_HOME:-~/.local/share}/app.jyr.transfer and its "logs".
jyr_core::Result<std::filesystem::path> default_data_dir();

}  // namespace jyr_transfer_lib::platform
