#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log/logger.hpp"

namespace jyr_core::log {

// One kept log record.
struct LogEntry {
  std::uint64_t seq = 0;  // 1 for the first entry of a run
  std::int64_t ts = 0;    // Unix milliseconds
  std::string level;      // "trace" ... "error"
  std::string target;
  std::string message;  // masked

  // {"seq":..,"ts":..,"level":..,"target":..,"message":..}, in that order.
  Json to_json() const;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// An open file that lines are written to with one write(2) call each (no buffering of its own).
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` for appending, creating it with mode 0600 and its missing folders with mode
  // 0700; an existing file is never truncated. Not open when that fails.
  static LogFile open_append(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The log layer's state: the ring of the last entries, the sequence counter, the log file and the
// set-once event hook. As a sink it keeps every record it receives: it numbers it, writes its line
// to the file, appends it to the ring and hands it to the event hook.
//
// Each part has its own lock and no two are ever held at once (counter, then file, then ring);
// the event hook runs with no lock held. Entries reach the ring in arrival order, which for two
// threads logging at once may differ from the order of their numbers.
class LogStore : public Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using EventHook = std::function<void(const LogEntry&)>;
  static constexpr std::size_t kCapacity = 5000;

  // `clock` reads the wall time (the system clock when empty).
  explicit LogStore(Clock clock = {});
  ~LogStore() override;
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  void write(const Record& record) override;

  // Sets the hook that receives each later entry (the "log" event to the UI). Set once: a second
  // call, or an empty hook, changes nothing and returns false. Until it is set no event is sent.
  bool set_event_hook(EventHook hook);
  // Holds `file` from now on; the file held before is closed. A closed LogFile means no file.
  void set_file(LogFile file);

  // A copy of the ring, oldest first.
  std::vector<LogEntry> get_logs() const;
  // Empties the ring; the numbering and the file stay.
  void clear();

 private:
  Clock clock_;
  std::atomic<const EventHook*> hook_{nullptr};
  std::mutex counter_mu_;
  std::uint64_t counter_ = 0;
  std::mutex file_mu_;
  LogFile file_;
  mutable std::mutex ring_mu_;
  std::deque<LogEntry> ring_;
};

// RFC 3339 in UTC with the offset "+00:00": seconds, then a fraction only when the nanoseconds are
// not 0, of 3 digits for whole milliseconds, 6 for whole microseconds, 9 otherwise.
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// One line of the log file: time, blank, level padded on the right to 5, blank, target, blank,
// message, line feed. A line feed in the target or message is written as the two characters "\n"
// and a carriage return as "\r", so that no text can start a line of its own. A backslash is
// written as it is (a "\n" in the file may therefore also be a backslash and an n of the text).
std::string format_file_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                             std::string_view message);

// Opens the log file `path` (LogFile::open_append) and hands it to `store`, or no file when the
// open failed. True when a file is now held.
bool attach_log_file(LogStore& store, const std::filesystem::path& path);

}  // namespace jyr_core::log
