#include "core/log/store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace jyr_core::log {

namespace chr = std::chrono;

Json LogEntry::to_json() const {
  Json j = Json::object();
  j["seq"] = seq;
  j["ts"] = ts;
  j["level"] = level;
  j["target"] = target;
  j["message"] = message;
  return j;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile LogFile::open_append(const std::filesystem::path& path) {
  // Missing folders are made one by one with mode 0700; existing ones are left as they are.
  std::filesystem::path folder;
  for (const auto& part : path.parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  // A log file left open to others (by an older build or by hand) is narrowed to its owner.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, 0600);
  return LogFile(fd);
}

LogStore::LogStore(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return chr::system_clock::now(); };
}

LogStore::~LogStore() { delete hook_.load(); }

bool LogStore::set_event_hook(EventHook hook) {
  if (!hook) return false;
  auto* fresh = new EventHook(std::move(hook));
  const EventHook* expected = nullptr;
  if (!hook_.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;
}

void LogStore::set_file(LogFile file) {
  LogFile old;
  {
    std::lock_guard lock(file_mu_);
    old = std::exchange(file_, std::move(file));
  }
  // `old` closes here, outside the lock.
}

void LogStore::write(const Record& record) {
  LogEntry entry;
  entry.level = std::string(level_name(record.level));
  {
    std::lock_guard lock(counter_mu_);
    entry.seq = ++counter_;
  }
  entry.ts = chr::floor<chr::milliseconds>(clock_()).time_since_epoch().count();
  // A record that did not come through emit() may hold bytes that are not UTF-8; the entry is
  // always valid text, so that the file line, get_logs and the "log" event agree on it.
  entry.target = text::lossy_utf8(record.target);
  entry.message = text::lossy_utf8(record.message);
  {
    std::lock_guard lock(file_mu_);
    if (file_.is_open()) {
      const std::string line = format_file_line(clock_(), record.level, entry.target, entry.message);
      // One write per line; a failed or short write is not retried (the next record tries again).
      while (::write(file_.fd(), line.data(), line.size()) < 0 && errno == EINTR) {
      }
    }
  }
  const EventHook* hook = hook_.load();
  {
    std::lock_guard lock(ring_mu_);
    while (ring_.size() >= kCapacity) ring_.pop_front();
    if (hook != nullptr) {
      ring_.push_back(entry);
    } else {
      ring_.push_back(std::move(entry));
      return;
    }
  }
  try {
    (*hook)(entry);
  } catch (...) {
    // A failed event is not reported; the entry stays in the ring.
  }
}

std::vector<LogEntry> LogStore::get_logs() const {
  std::lock_guard lock(ring_mu_);
  return {ring_.begin(), ring_.end()};
}

void LogStore::clear() {
  std::lock_guard lock(ring_mu_);
  ring_.clear();
}

std::string format_rfc3339(chr::system_clock::time_point t) {
  const auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  const auto day = chr::floor<chr::days>(ns);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{ns - day};
  const auto nanos = static_cast<std::uint64_t>(hms.subseconds().count());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_file_line(chr::system_clock::time_point t, Level level, std::string_view target,
                             std::string_view message) {
  std::string line = format_rfc3339(t);
  line += fmt::format(" {:<5} ", level_name(level));
  line += text::escape_controls(target);
  line += ' ';
  line += text::escape_controls(message);
  line += '\n';
  return line;
}

bool attach_log_file(LogStore& store, const std::filesystem::path& path) {
  LogFile file = LogFile::open_append(path);
  const bool open = file.is_open();
  store.set_file(std::move(file));
  return open;
}

}  // namespace jyr_core::log
