/*
 * Starts a private dbus-daemon and answers the notification interface on it from within the test
 * process. Starting the service connects, registers the object and claims the name on the calling
 * thread, then hands the GLib main context to a worker thread that runs its loop. Incoming calls
 * reach on_call on that thread, which appends to a record under a mutex and signals a condition
 * variable; the test's threads read or await that record under the same mutex. Destruction ends
 * the worker first and only then takes the connection apart.
 */
#include "tests/support/notification_service.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace jyr_test {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// GDBus checks incoming calls against this description and refuses mismatched arguments itself, so
// on_call can unpack with a fixed format. The format string there and the argument types here must
// change together. Registration takes the first interface of the node.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg name="id" type="u" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg name="capabilities" type="as" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Whether something accepts connections on the socket file.
bool accepts(const std::filesystem::path& socket) {
  // Connecting is the test rather than looking for the file, because a socket file exists from
  // bind on, before the daemon listens.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Returns once the daemon accepts a connection, so a client may connect right away. It probes
// every 20 ms for at most 20 s and gives up early if the process ends.
tl::expected<std::unique_ptr<SessionBus>, std::string> SessionBus::start(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto socket = dir / "bus";
  std::string address = "unix:path=" + socket.string();
  // Without forking, the daemon stays the very process that the handle watches and ends.
  auto p = ChildProcess::start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address},
                               {.output_file = (dir / "dbus-daemon.log").string()});
  if (!p) return tl::unexpected(p.error());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && p->running()) {
    // The constructor is private, so std::make_unique could not call it.
    if (accepts(socket)) return std::unique_ptr<SessionBus>(new SessionBus(std::move(*p), address));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return tl::unexpected("dbus-daemon did not listen on " + socket.string());
}

// State shared between the test's threads and the loop's thread. While the loop runs, mu guards
// notices, next_id, hanging and held. The GLib handles are set up before the thread starts and
// released after it has been joined.
struct NotificationService::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Notice> notices;
  std::uint32_t next_id = 1;
  bool hanging = false;
  std::vector<GDBusMethodInvocation*> held;  // unanswered calls of a hanging service

  // Runs on the loop's thread. Each path either answers the invocation, which uses up the
  // reference GDBus passed in, or, for a hanging Notify, keeps it for the destructor.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 expire = 0;
      // The "&s" strings point into params and are not freed; the Notice copies them. The "@"
      // values come with a reference of their own, hence the two unrefs below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &expire);
      Notice n{app ? app : "", summary ? summary : "", body ? body : "", 0};
      bool hang = false;
      {
        std::lock_guard lk(self->mu);
        // A call that replaces a notice keeps that id and uses up no new one, yet is recorded as a
        // further entry: Notify with replaces 0 gets id 1, Notify with replaces 1 gets id 1 again,
        // and the next new one gets 2.
        n.id = replaces ? replaces : self->next_id++;
        self->notices.push_back(n);
        hang = self->hanging;
        // The extra reference keeps the invocation valid until the destructor, where the error
        // reply consumes one reference and the unref drops this one.
        if (hang) self->held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      }
      self->cv.notify_all();
      g_variant_unref(actions);
      g_variant_unref(hints);
      // Whether to hang was read under the lock together with the recording, so a set_hanging in
      // between cannot leave a call both held and answered.
      if (!hang) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
      // The "^as" format reads a string array up to its null end.
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "jyr-test-notices", "JYR tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }
};

// Any failure fills the error text and falls through to the common clean-up, so the context is
// popped and the GError freed on every path.
tl::expected<std::unique_ptr<NotificationService>, std::string> NotificationService::start(const std::string& address) {
  std::unique_ptr<NotificationService> s(new NotificationService());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.context = g_main_context_new();
  im.loop = g_main_loop_new(im.context, FALSE);
  // GDBus delivers an object's method calls to the context that is the thread default at
  // registration. Without this push they would go to the default context, which the worker does
  // not run.
  g_main_context_push_thread_default(im.context);
  GError* e = nullptr;
  im.bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  std::string error;
  if (!im.bus) {
    error = std::string("cannot reach the bus ") + address + ": " + (e ? e->message : "?");
  } else {
    // With exit-on-close set, GDBus would end the whole test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(im.bus, FALSE);
    im.node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    // The callbacks get the address of Impl. It stays the same when the unique_ptr to the service
    // is returned, as Impl has its own allocation.
    im.registration =
        g_dbus_connection_register_object(im.bus, kPath, im.node->interfaces[0], &vtable, &im, nullptr, &e);
    if (!im.registration) error = std::string("cannot register the service: ") + (e ? e->message : "?");
  }
  if (error.empty()) {
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object behind it. Calls arriving before the loop runs wait in the context.
    GVariant* r = g_dbus_connection_call_sync(im.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    guint32 code = 0;
    if (r) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    // The code stays 0 when the call itself fails, so a failed call and any reply other than 1
    // both end here.
    if (code != 1) error = std::string("the name ") + kName + " was not granted" + (e ? std::string(": ") + e->message : "");
  }
  g_main_context_pop_thread_default(im.context);
  if (e) g_error_free(e);
  if (!error.empty()) return tl::unexpected(error);  // the destructor cleans up
  im.thread = std::thread([&im] {
    g_main_context_push_thread_default(im.context);
    g_main_loop_run(im.loop);
    g_main_context_pop_thread_default(im.context);
  });
  return s;
}

// Also runs for a half-built service when start fails: the thread, bus, registration and node are
// each checked.
NotificationService::~NotificationService() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.thread.joinable()) {
    g_main_loop_quit(im.loop);
    // After the join no callback can run at the same time, so held is read below without the
    // mutex.
    im.thread.join();
  }
  g_main_context_push_thread_default(im.context);
  // Held calls are answered while the connection is still open, as a reply needs it.
  for (auto* invocation : im.held) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "the service stopped");
    g_object_unref(invocation);
  }
  im.held.clear();
  if (im.bus) {
    if (im.registration) g_dbus_connection_unregister_object(im.bus, im.registration);
    g_dbus_connection_close_sync(im.bus, nullptr, nullptr);
    g_object_unref(im.bus);
  }
  if (im.node) g_dbus_node_info_unref(im.node);
  // Whatever the connection left in the context (its last callbacks) runs before the context goes.
  while (g_main_context_iteration(im.context, FALSE)) {
  }
  g_main_context_pop_thread_default(im.context);
  g_main_loop_unref(im.loop);
  g_main_context_unref(im.context);
}

// Affects only calls that come later. Switching it off does not answer the calls already held;
// those wait for the destructor.
void NotificationService::set_hanging(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->hanging = on;
}

std::vector<NotificationService::Notice> NotificationService::notices() const {
  std::lock_guard lk(impl_->mu);
  return impl_->notices;
}

// Returns a copy of the whole record, which may hold more than `count` notices, or fewer when the
// limit passed, so check the size before indexing.
std::vector<NotificationService::Notice> NotificationService::wait_for(std::size_t count,
                                                                       std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, limit, [&] { return impl_->notices.size() >= count; });
  return impl_->notices;
}

}  // namespace jyr_test
