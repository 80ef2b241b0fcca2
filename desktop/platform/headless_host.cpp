#include "desktop/platform/headless_host.hpp"

#include <nlohmann/json.hpp>


namespace jyr_transfer_lib::platform {

using jyr_core::CoreError;

HeadlessHost::HeadlessHost(std::optional<std::filesystem::path> data_dir, EventSink sink)
    : data_dir_(std::move(data_dir)), sink_(std::move(sink)) {}

jyr_core::Result<std::filesystem::path> HeadlessHost::app_data_dir() {
  if (data_dir_) return *data_dir_;
  return default_data_dir();
}

std::optional<std::filesystem::path> HeadlessHost::app_log_dir() {
  auto d = app_data_dir();
  if (!d) return std::nullopt;
  return *d / "logs";
}

bool HeadlessHost::emit(std::string_view event, const Json& payload) {
  EventSink sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  if (!sink) return false;
  sink(event, payload);
  return true;
}

void HeadlessHost::set_sink(EventSink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void HeadlessHost::push_dialog_answer(std::optional<std::string> answer) {
  std::lock_guard lk(mu_);
  dialog_answers_.push_back(std::move(answer));
}

std::optional<std::string> HeadlessHost::next_dialog_answer() {
  std::lock_guard lk(mu_);
  if (dialog_answers_.empty()) return std::nullopt;  // nobody to ask: refused
  auto a = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return a;
}

std::optional<std::string> HeadlessHost::open_dialog(const OpenDialogOptions&) { return next_dialog_answer(); }
std::optional<std::string> HeadlessHost::save_dialog(const SaveDialogOptions&) { return next_dialog_answer(); }

jyr_core::Result<void> HeadlessHost::open_url(std::string_view url) {
  std::lock_guard lk(mu_);
  urls_.emplace_back(url);
  return {};
}

void HeadlessHost::notify(std::string_view title, std::string_view body) {
  std::lock_guard lk(mu_);
  notices_.push_back({std::string(title), std::string(body)});
}

std::vector<HeadlessHost::Notice> HeadlessHost::notifications() const {
  std::lock_guard lk(mu_);
  return notices_;
}

std::vector<std::string> HeadlessHost::opened_urls() const {
  std::lock_guard lk(mu_);
  return urls_;
}

void HeadlessHost::run_on_main(std::function<void()> fn) {
  std::lock_guard lk(loop_mu_);
  main_queue_.push_back(std::move(fn));
  loop_cv_.notify_all();
}

std::size_t HeadlessHost::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(loop_mu_);
      if (main_queue_.empty()) return n;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    fn();
    ++n;
  }
}

int HeadlessHost::run_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(loop_mu_);
      loop_cv_.wait(lk, [&] { return !main_queue_.empty() || exit_code_.has_value(); });
      if (main_queue_.empty()) return *exit_code_;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    fn();
  }
}

void HeadlessHost::exit(int code) {
  std::lock_guard lk(loop_mu_);
  exit_code_ = code;
  loop_cv_.notify_all();
}

}  // namespace jyr_transfer_lib::platform
