/*
 * Plays the host without a display: it records what callers ask for, keeps channel bytes in memory
 * and answers file dialogs from a queue filled beforehand. Recorded state, window labels and
 * callbacks sit behind mu_, while the main queue and the exit code sit behind loop_mu_. Callbacks
 * are copied or moved out under the lock and called after it is released, so they may call back
 * into the host; the predicate of wait_channel is the exception. Work given to run_on_main waits
 * until run_pending or run_loop takes it.
 */
#include "desktop/platform/headless_host.hpp"

#include <algorithm>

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
  // Without a data folder there is no log folder either; with /tmp/a as the data folder the result
  // is /tmp/a/logs.
  if (!d) return std::nullopt;
  return *d / "logs";
}

// False means that no sink is set, not that the sink refused the event. A set_sink during the call
// takes effect from the next emit, as this one works on its copy.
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

// Open and save dialogs draw from the same queue, so answers must be pushed in the order the
// dialogs will appear. A queued nullopt and an empty queue look the same to the caller.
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

void HeadlessHost::channel_message(const PageChannelRef& channel, std::vector<std::uint8_t> bytes,
                                   std::function<void(bool taken)> done) {
  {
    std::unique_lock lk(mu_);
    if (!closed_windows_.count(channel.window)) {
      // The bytes are stored even when the message is about to be held, so wait_channel can see
      // them before done has been called.
      channel_bytes_[channel.id].append(bytes.begin(), bytes.end());
      channel_cv_.notify_all();
      if (hold_channels_) {
        held_bytes_ += bytes.size();
        // The peak outlives settling: messages of 300 and 200 bytes held together give a peak of
        // 500, which stays after held_bytes_ returns to 0.
        peak_held_bytes_ = std::max(peak_held_bytes_, held_bytes_);
        held_.emplace_back(bytes.size(), std::move(done));
        return;
      }
    } else {
      lk.unlock();
      done(false);
      return;
    }
  }
  done(true);
}

std::string HeadlessHost::channel_text(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = channel_bytes_.find(id);
  return it == channel_bytes_.end() ? std::string() : it->second;
}

bool HeadlessHost::wait_channel(std::uint64_t id, const std::function<bool(std::string_view)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held, so it should look only at the text it is given. An unknown
  // channel reads as empty text, and on timeout the predicate's last answer is returned.
  return channel_cv_.wait_for(lk, timeout, [&] {
    auto it = channel_bytes_.find(id);
    return pred(it == channel_bytes_.end() ? std::string_view() : std::string_view(it->second));
  });
}

// Switching holding off affects later messages only; those already held still wait for
// settle_held_messages.
void HeadlessHost::hold_channel_messages(bool hold) {
  std::lock_guard lk(mu_);
  hold_channels_ = hold;
}

std::size_t HeadlessHost::settle_held_messages(bool taken) {
  std::deque<std::pair<std::size_t, std::function<void(bool)>>> held;
  {
    std::lock_guard lk(mu_);
    // Swapping the queue out lets a done callback send another message: that one lands in the
    // emptied held_ and waits for the next settle, outside this call's count.
    held.swap(held_);
    held_bytes_ = 0;
  }
  for (auto& [size, done] : held) done(taken);
  return held.size();
}

std::size_t HeadlessHost::held_channel_bytes() const {
  std::lock_guard lk(mu_);
  return held_bytes_;
}

std::size_t HeadlessHost::peak_held_channel_bytes() const {
  std::lock_guard lk(mu_);
  return peak_held_bytes_;
}

void HeadlessHost::close_pages(const std::string& window) {
  std::lock_guard lk(mu_);
  // Later messages to this window get done(false) and their bytes are dropped. Messages already
  // held are untouched, and so is labels_.
  closed_windows_.insert(window);
}

void HeadlessHost::enable_windows(std::optional<std::string> create_error) {
  std::lock_guard lk(mu_);
  windows_on_ = true;
  create_error_ = std::move(create_error);
}

jyr_core::Result<void> HeadlessHost::create_window(const WindowOptions& options) {
  std::lock_guard lk(mu_);
  if (!windows_on_) return jyr_core::fail(CoreError::invalid("this host has no windows"));
  if (create_error_) return jyr_core::fail(CoreError::invalid(*create_error_));
  if (std::find(labels_.begin(), labels_.end(), options.label) != labels_.end())
    return jyr_core::fail(CoreError::invalid("a window labelled " + options.label + " is open"));
  labels_.push_back(options.label);
  created_.push_back(options);
  window_requests_.push_back("create:" + options.label);
  return {};
}

bool HeadlessHost::remove_window(const std::string& label) {
  std::function<void(const std::string&)> destroyed;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(labels_.begin(), labels_.end(), label);
    if (it == labels_.end()) return false;
    // Erasing under the lock decides between two removals of the same label: just one finds it and
    // reports destroyed.
    labels_.erase(it);
    destroyed = window_events_.destroyed;
  }
  if (destroyed) destroyed(label);
  return true;
}

bool HeadlessHost::close_window(std::string_view label) {
  std::function<bool(const std::string&)> ask;
  {
    std::lock_guard lk(mu_);
    // Logged before the label is checked, so requests for unknown windows show up in
    // window_requests too.
    window_requests_.push_back("close:" + std::string(label));
    if (std::find(labels_.begin(), labels_.end(), label) == labels_.end()) return false;
    ask = window_events_.close_requested;
  }
  // With no handler the window closes at once. A handler that returns false keeps it open, yet the
  // result is still true because the window was found.
  if (!ask || ask(std::string(label))) remove_window(std::string(label));
  return true;
}

namespace {
bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}
}  // namespace

bool HeadlessHost::focus_window(std::string_view label) {
  std::lock_guard lk(mu_);
  window_requests_.push_back("focus:" + std::string(label));
  return has_label(labels_, label);
}

bool HeadlessHost::unminimize_window(std::string_view label) {
  std::lock_guard lk(mu_);
  window_requests_.push_back("unminimize:" + std::string(label));
  return has_label(labels_, label);
}

bool HeadlessHost::show_window(std::string_view label) {
  std::lock_guard lk(mu_);
  window_requests_.push_back("show:" + std::string(label));
  return has_label(labels_, label);
}

bool HeadlessHost::destroy_window(std::string_view label) {
  {
    std::lock_guard lk(mu_);
    window_requests_.push_back("destroy:" + std::string(label));
    if (!has_label(labels_, label)) return false;
  }
  // Unlike close_window, this does not ask close_requested. The label stays listed until the queue
  // is run, so a second destroy before then also returns true, and its remove_window finds
  // nothing.
  run_on_main([this, l = std::string(label)] { remove_window(l); });
  return true;
}

std::vector<std::string> HeadlessHost::window_labels() {
  std::lock_guard lk(mu_);
  return labels_;
}

void HeadlessHost::set_window_events(WindowEvents events) {
  std::lock_guard lk(mu_);
  window_events_ = std::move(events);
}

bool HeadlessHost::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lk(mu_);
    emitted_to_.push_back(std::string(label) + ":" + std::string(event));
  }
  // The sink gets the event without the label; only emitted_to_ keeps the target, as in
  // "main:progress".
  return emit(event, payload);
}

std::vector<std::string> HeadlessHost::window_requests() const {
  std::lock_guard lk(mu_);
  return window_requests_;
}

std::vector<std::string> HeadlessHost::emitted_to() const {
  std::lock_guard lk(mu_);
  return emitted_to_;
}

std::vector<WindowOptions> HeadlessHost::created_windows() const {
  std::lock_guard lk(mu_);
  return created_;
}

void HeadlessHost::run_on_main(std::function<void()> fn) {
  std::lock_guard lk(loop_mu_);
  main_queue_.push_back(std::move(fn));
  loop_cv_.notify_all();
}

// Work queued by a running function is run and counted in the same call, so a function that always
// queues itself again would keep this from returning.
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
      // An empty queue here means the wait ended because of an exit code. Work still queued at
      // exit runs first, and the code is returned after it.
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
