// The Secret Service backend on a session bus where no Secret Service runs: a bare dbus-daemon with a
// configuration of its own (no service folders, so nothing can be activated). The program starts that
// bus before anything touches GLib and keeps it for its whole life: the daemon is told to end when this
// process does, so GLib never sees its session bus go away.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "desktop/platform/keychain.hpp"
#include "tests/support/temp_dir.hpp"

using jyr_core::CoreError;
using jyr_transfer_lib::platform::KeychainStore;
using namespace std::chrono_literals;

namespace {

std::string g_bus_error;
std::string g_bus_address;

const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class BareBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<jyr_test::TempDir>("jyr-bare-bus");
    auto config = *dir_ / "bus.conf";
    jyr_test::write_file(config, kBareBusConfig);

    int fds[2];
    if (::pipe(fds) != 0) {
      g_bus_error = "pipe failed";
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // The bus ends with this process (the main thread, which lives until exit).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string arg = "--config-file=" + config.string();
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    while (out.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[512];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto nl = out.find('\n');
    if (nl == std::string::npos) {
      g_bus_error = "dbus-daemon printed no address within 10 s (is dbus-daemon installed?)";
      return;
    }
    g_bus_address = out.substr(0, nl);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.c_str(), 1);
  }

 private:
  std::unique_ptr<jyr_test::TempDir> dir_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BareBusEnvironment);

#define REQUIRE_BUS() ASSERT_TRUE(g_bus_error.empty()) << g_bus_error

// Owns org.freedesktop.secrets on a connection of its own and swallows every call made to it: a
// Secret Service that never answers.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        g_bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      error = err->message;
      g_error_free(err);
      return;
    }
    filter_ = g_dbus_connection_add_filter(
        conn_,
        [](GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(msg);
            return nullptr;  // dropped: no reply ever
          }
          return msg;
        },
        nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      error = err->message;
      g_error_free(err);
      return;
    }
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    if (code != 1) error = fmt::format("RequestName answered {}", code);
  }

  ~SilentSecretService() {
    if (!conn_) return;
    g_dbus_connection_remove_filter(conn_, filter_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);  // our own connection, not the session bus
    g_object_unref(conn_);
  }

  std::string error;

 private:
  GDBusConnection* conn_ = nullptr;
  guint filter_ = 0;
};

}  // namespace

TEST(KeychainWithoutSecretService, EveryCallIsASecretError) {
  REQUIRE_BUS();
  KeychainStore store("app.jyr.transfer.test", 5000ms);
  auto got = store.get("profile:p");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(CoreError::Kind::Secret));
  EXPECT_EQ(got.error().to_command_error().code, "SECRET_STORE");
  EXPECT_NE(got.error().text().find("org.freedesktop.secrets"), std::string::npos) << got.error().text();

  auto set = store.set("profile:p", "pw");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is(CoreError::Kind::Secret));

  // Not "nothing to delete": without a service a delete is a failure, never a silent success.
  auto removed = store.remove("profile:p");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(CoreError::Kind::Secret));
}

TEST(KeychainWithoutSecretService, SilentServiceEndsAtTheDeadline) {
  REQUIRE_BUS();
  SilentSecretService silent;
  ASSERT_TRUE(silent.error.empty()) << silent.error;
  KeychainStore store("app.jyr.transfer.test", 300ms);
  auto got = store.get("profile:p");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(CoreError::Kind::Secret));
  EXPECT_EQ(got.error().display(), "secret store error: the Secret Service did not answer within 300 ms");
  // Once a call went unanswered, the next ones only probe until the service answers again.
  for (int i = 0; i < 2; ++i) {
    auto again = store.get("profile:p");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "secret store error: the Secret Service did not answer within 250 ms");
  }
  auto set = store.set("profile:p", "pw");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "the Secret Service did not answer within 250 ms");
}
