#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "desktop/platform/assets.hpp"
#include "desktop/platform/host.hpp"

// The desktop host: GTK 3 windows, each with a WebKitGTK web view that shows a page of the
// program's own scheme (jyr://app/), served from the embedded assets.
//
//   auto host = GtkHost::open({.assets = ui_assets()});   // nothing without a display
//   host->set_command_handler(...);                        // who answers the pages' calls
//   host->create_window({.label = "main", ...});
//   return host->run_loop();
//
// Everything that touches GTK or WebKit runs on the thread that opened the host (the main
// thread). Calls from other threads are queued to it in one queue, so events, channel chunks and
// replies reach the pages in the order they were made. In automation mode (--automation) the
// web context allows WebDriver sessions, every view is created controlled by automation, and the
// file dialogs take their answers from the test ({dialogAnswer} messages of the page) instead of
// showing GTK dialogs that a driver cannot work.
struct _GtkWindow;

namespace jyr_transfer_lib::platform {

struct GtkHostOptions {
  std::span<const Asset> assets;
  bool automation = false;
  // The per-user data folder; the XDG default when not given.
  std::optional<std::filesystem::path> data_dir;
};

class GtkHost : public Host {
 public:
  // Opens the display and the web context; an error text (one line) when there is no display.
  static tl::expected<std::unique_ptr<GtkHost>, std::string> open(GtkHostOptions options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  jyr_core::Result<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> app_log_dir() override;
  bool emit(std::string_view event, const Json& payload) override;
  void channel_send(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) override;
  void channel_end(std::uint64_t channel_id) override;
  void channel_message(const PageChannelRef& channel, std::vector<std::uint8_t> bytes,
                       std::function<void(bool taken)> done) override;
  jyr_core::Result<void> create_window(const WindowOptions& options) override;
  bool close_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool destroy_window(std::string_view label) override;
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  // Quitting (Ctrl+Q, the session's end): the close request of the main window.
  void request_quit();
  std::vector<std::string> window_labels() override;
  void set_window_events(WindowEvents events) override;
  void set_command_handler(CommandHandler handler) override;
  void set_registered_commands(std::vector<std::string> names) override;
  void register_scheme(std::string scheme, SchemeHandler handler) override;
  std::optional<std::string> open_dialog(const OpenDialogOptions& options) override;
  std::optional<std::string> save_dialog(const SaveDialogOptions& options) override;
  jyr_core::Result<void> open_url(std::string_view url) override;
  void notify(std::string_view title, std::string_view body) override;
  void run_on_main(std::function<void()> fn) override;
  int run_loop() override;
  void exit(int code) override;

  bool automation() const { return options_.automation; }
  // Automation mode: the answer of the next file dialog (nothing = the user cancels).
  void push_dialog_answer(std::optional<std::string> answer);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  struct Impl;

 private:
  explicit GtkHost(GtkHostOptions options);
  // Runs `fn` on the main thread and waits for its result (at once when already there).
  template <class T>
  T on_main(std::function<T()> fn);
  void to_all_pages(std::string script);
  // Runs `fn` on the window of that label on the main thread; false when there is none.
  bool with_window(std::string_view label, void (*fn)(::_GtkWindow*));
  std::optional<std::string> dialog_answer();

  GtkHostOptions options_;
  std::thread::id main_thread_;
  std::unique_ptr<Impl> impl_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  static int drain(void* self);

  std::mutex mu_;
  std::vector<std::string> labels_;
  std::deque<std::optional<std::string>> dialog_answers_;
  int exit_code_ = 0;
};

}  // namespace jyr_transfer_lib::platform
