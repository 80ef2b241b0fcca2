#pragma once

// A private D-Bus session bus for a test, and a stand-in for the desktop's notification daemon on
// it: org.freedesktop.Notifications at /org/freedesktop/Notifications, as the Desktop
// Notifications Specification has it (Notify, CloseNotification, GetCapabilities,
// GetServerInformation). It shows nothing; it records what each Notify call carried.
//
//   auto bus = jyr_test::SessionBus::start(dir);           // dbus-daemon on DIR/bus
//   auto notices = jyr_test::NotificationService::start(bus->address());
//   ... a program with DBUS_SESSION_BUS_ADDRESS = bus->address() shows a notification ...
//   auto got = notices->wait_for(1);                       // polls up to 30 s, asserts no time
//   EXPECT_EQ(got[0].summary, "Transfers finished");
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "tests/support/process.hpp"

namespace jyr_test {

// dbus-daemon with the session configuration, listening on a socket in `dir`; ended with the handle.
class SessionBus {
 public:
  static tl::expected<std::unique_ptr<SessionBus>, std::string> start(const std::filesystem::path& dir);
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  SessionBus(ChildProcess p, std::string a) : proc_(std::move(p)), address_(std::move(a)) {}
  ChildProcess proc_;
  std::string address_;
};

class NotificationService {
 public:
  struct Notice {
    std::string app_name;
    std::string summary;
    std::string body;
    std::uint32_t id = 0;
  };

  // Connects to the bus at `address` and owns the name org.freedesktop.Notifications there.
  static tl::expected<std::unique_ptr<NotificationService>, std::string> start(const std::string& address);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // From now on Notify calls are recorded and never answered, as by a service that hangs (they
  // are answered with an error when the service stops).
  void set_hanging(bool on);
  // The Notify calls so far, in order.
  std::vector<Notice> notices() const;
  // Waits until at least `count` calls came or the limit passed; the calls so far.
  std::vector<Notice> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  NotificationService() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jyr_test
