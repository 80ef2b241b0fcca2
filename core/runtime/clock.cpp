/*
 * Provides the process-wide clock, its real and hand-driven forms, and the lookup of the system's
 * time zone. clock() and set_clock() share one pointer under a mutex and hand out shared
 * ownership, so a replaced clock lives on while a caller still holds it. Each clock guards its own
 * changeable fields with `mu_`; a default SystemClock looks the zone up once, when it is built.
 */
#include "core/runtime/clock.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace jyr_core::runtime {

namespace {

// "/usr/share/zoneinfo/Europe/Paris" -> "Europe/Paris"; empty when the path holds no zone.
std::string zone_from_path(std::string_view path) {
  constexpr std::string_view marker = "zoneinfo/";
  auto pos = path.rfind(marker);
  if (pos == std::string_view::npos) return {};
  auto zone = path.substr(pos + marker.size());
  // A "posix/" or "right/" tree holds the same names.
  for (std::string_view tree : {"posix/", "right/"}) {
    // substr stops at the end of the string, so a zone shorter than the prefix, such as "UTC",
    // just compares unequal.
    if (zone.substr(0, tree.size()) == tree) zone.remove_prefix(tree.size());
  }
  // Copied, because callers pass views of temporary strings.
  return std::string(zone);
}

std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // Cannot fail once `first` was found. For " UTC\n" first is 1 and last is 3, which gives 3
  // characters.
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Clock>& current_clock() {
  // Never destroyed: threads may read the clock while the process exits.
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *c;
}

}  // namespace

std::string system_time_zone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view v = tz;
    if (!v.empty() && v.front() == ':') v.remove_prefix(1);
    if (v.empty()) return "UTC";
    // A value that is not an absolute path is taken as the zone name without checking that such a
    // zone exists.
    if (v.front() != '/') return std::string(v);
    std::error_code ec;
    auto real = std::filesystem::canonical(std::filesystem::path(v), ec);
    // The path as written wins over its resolved target, so a zone file that links to another
    // keeps its own name. If neither holds a zone, the lookup goes on to /etc/localtime.
    if (auto z = zone_from_path(v); !z.empty()) return z;
    if (!ec) {
      if (auto z = zone_from_path(real.string()); !z.empty()) return z;
    }
  }
  std::error_code ec;
  // Reads one link only and sets `ec` when the file is not a link; canonical() below follows a
  // whole chain.
  auto link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto z = zone_from_path(link.string()); !z.empty()) return z;
    auto real = std::filesystem::canonical("/etc/localtime", ec);
    if (!ec) {
      if (auto z = zone_from_path(real.string()); !z.empty()) return z;
    }
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    line = trim(line);
    if (!line.empty()) return line;
  }
  return "UTC";
}

SystemClock::SystemClock() : zone_(system_time_zone()) {}
SystemClock::SystemClock(std::string zone) : zone_(std::move(zone)) {}

std::string SystemClock::time_zone() const {
  std::lock_guard g(mu_);
  return zone_;
}

void SystemClock::set_time_zone(std::string zone) {
  std::lock_guard g(mu_);
  zone_ = std::move(zone);
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard g(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard g(mu_);
  return wall_;
}

std::string ManualClock::time_zone() const {
  std::lock_guard g(mu_);
  return zone_;
}

void ManualClock::set_now(std::chrono::steady_clock::time_point t) {
  std::lock_guard g(mu_);
  now_ = t;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard g(mu_);
  wall_ = t;
}

void ManualClock::set_time_zone(std::string zone) {
  std::lock_guard g(mu_);
  zone_ = std::move(zone);
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard g(mu_);
  now_ += d;
  // The cast drops what the wall clock cannot hold: with microsecond ticks, 1500 ns moves it by 1
  // µs.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::shared_ptr<Clock> clock() {
  std::lock_guard g(clock_mutex());
  return current_clock();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  // Built before locking, so the zone lookup and its file reads do not hold up callers of clock().
  if (!c) c = std::make_shared<SystemClock>();
  std::lock_guard g(clock_mutex());
  return std::exchange(current_clock(), std::move(c));
}

}  // namespace jyr_core::runtime
