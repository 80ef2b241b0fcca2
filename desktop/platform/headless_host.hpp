#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib::platform {

// A host without a window: events go to a sink callback, notifications and opened URLs are
// recorded, dialogs take their answers from a queue filled by the caller or are refused.
class HeadlessHost : public Host {
 public:
  using EventSink = std::function<void(std::string_view event, const Json& payload)>;

  // With no data folder given, the user's default folder is used.
  explicit HeadlessHost(std::optional<std::filesystem::path> data_dir = std::nullopt, EventSink sink = {});

  jyr_core::Result<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> app_log_dir() override;
  bool emit(std::string_view event, const Json& payload) override;
  std::optional<std::string> open_dialog(const OpenDialogOptions& options) override;
  std::optional<std::string> save_dialog(const SaveDialogOptions& options) override;
  jyr_core::Result<void> open_url(std::string_view url) override;
  void notify(std::string_view title, std::string_view body) override;
  void run_on_main(std::function<void()> fn) override;
  int run_loop() override;
  void exit(int code) override;

  // Windows, for tests of what the program asks of them; without them (the default) create_window
  // is refused. A window is its label: close_window asks the window events first and removes the
  // window when they let it (its destroyed event follows); destroy_window removes it from the main
  // queue (run_pending), with its destroyed event and no close request. `create_error` makes
  // create_window fail with that text.
  void enable_windows(std::optional<std::string> create_error = std::nullopt);
  jyr_core::Result<void> create_window(const WindowOptions& options) override;
  bool close_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool destroy_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  void set_window_events(WindowEvents events) override;
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  // The window requests made, in order: "create:LABEL", "close:LABEL", "focus:LABEL",
  // "unminimize:LABEL", "show:LABEL", "destroy:LABEL"; and the events sent to a label, as
  // "LABEL:EVENT".
  std::vector<std::string> window_requests() const;
  std::vector<std::string> emitted_to() const;
  // The options of the windows created, in order.
  std::vector<WindowOptions> created_windows() const;

  // Runs what is queued for the main thread now, without waiting; returns how many ran.
  std::size_t run_pending();

  void set_sink(EventSink sink);
  // The next dialog returns this answer (nothing = the user cancels).
  void push_dialog_answer(std::optional<std::string> answer);

  struct Notice {
    std::string title;
    std::string body;
  };
  std::vector<Notice> notifications() const;
  std::vector<std::string> opened_urls() const;

  // Messages of the pages' channels are recorded, by channel number, and taken at once. A page
  // that draws slowly is played by holding them: they wait unsettled until settle_held_messages.
  // After close_pages(window) that window's messages are refused, as for a window that is gone.
  void channel_message(const PageChannelRef& channel, std::vector<std::uint8_t> bytes,
                       std::function<void(bool taken)> done) override;
  // Every byte sent over the channel so far, held or not.
  std::string channel_text(std::uint64_t id) const;
  // Waits until the channel's bytes satisfy `pred`; false when `timeout` passed first.
  bool wait_channel(std::uint64_t id, const std::function<bool(std::string_view)>& pred,
                    std::chrono::milliseconds timeout) const;
  void hold_channel_messages(bool hold);
  // Settles every held message as taken or not; how many there were.
  std::size_t settle_held_messages(bool taken);
  std::size_t held_channel_bytes() const;
  // The most bytes that were ever held at once.
  std::size_t peak_held_channel_bytes() const;
  void close_pages(const std::string& window);

 private:
  std::optional<std::string> next_dialog_answer();

  std::optional<std::filesystem::path> data_dir_;
  mutable std::mutex mu_;
  EventSink sink_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::vector<Notice> notices_;
  std::vector<std::string> urls_;
  bool windows_on_ = false;
  std::optional<std::string> create_error_;
  std::vector<std::string> labels_;
  std::vector<std::string> window_requests_;
  std::vector<std::string> emitted_to_;
  std::vector<WindowOptions> created_;
  WindowEvents window_events_;
  bool remove_window(const std::string& label);  // with its destroyed event

  mutable std::condition_variable channel_cv_;
  std::map<std::uint64_t, std::string> channel_bytes_;
  bool hold_channels_ = false;
  std::deque<std::pair<std::size_t, std::function<void(bool)>>> held_;
  std::size_t held_bytes_ = 0;
  std::size_t peak_held_bytes_ = 0;
  std::set<std::string> closed_windows_;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> main_queue_;
  std::optional<int> exit_code_;
};

}  // namespace jyr_transfer_lib::platform
