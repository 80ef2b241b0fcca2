#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace jyr_core::runtime {

// Time as the program sees it: monotonic time for intervals and deadlines, wall time for
// stamps and timetables, and the name of the local time zone ("Europe/Paris", "UTC", ...).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::string time_zone() const = 0;
};

// The zone of the system: TZ when it is set (a leading ':' and a ".../zoneinfo/" path prefix
// are dropped; set but empty means "UTC"), else the zone /etc/localtime links to, else
// /etc/timezone, else "UTC".
std::string system_time_zone();

// The real clocks; the zone is the system's unless one is given.
class SystemClock final : public Clock {
 public:
  SystemClock();
  explicit SystemClock(std::string zone);

  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::string time_zone() const override;
  void set_time_zone(std::string zone);

 private:
  mutable std::mutex mu_;
  std::string zone_;
};

// A clock that moves only when told to, for tests. Starts at a fixed monotonic point, at wall
// time 2023-11-14T22:13:20Z (Unix 1700000000), in "UTC".
class ManualClock final : public Clock {
 public:
  ManualClock();

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  std::string time_zone() const override;

  void set_now(std::chrono::steady_clock::time_point t);
  void set_wall(std::chrono::system_clock::time_point t);
  void set_time_zone(std::string zone);
  // Moves monotonic and wall time forward together.
  void advance(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::string zone_ = "UTC";
};

// The process-wide clock (a SystemClock unless another is installed). Call it qualified,
// runtime::clock(): unqualified it meets the C library's clock().
std::shared_ptr<Clock> clock();
// Installs a clock (nullptr puts a SystemClock back); returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// Installs a clock for the life of the object (tests), then puts the previous one back.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> c) : previous_(set_clock(std::move(c))) {}
  ~ScopedClock() { set_clock(std::move(previous_)); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace jyr_core::runtime
