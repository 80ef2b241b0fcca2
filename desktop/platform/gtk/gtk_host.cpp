/*
 * Shows the program's pages in GTK windows, each holding one WebKit view, and carries calls,
 * events and answers between those pages and the rest of the program. GTK and WebKit are used from
 * the main thread: other threads queue tasks that an idle callback runs in order, and a caller
 * that needs a result waits for its task. A page's message is checked and parsed, then handled at
 * once or passed to the command handler with a reply object that may be settled later. The loop
 * starts once a window exists and ends with the last window, a quit request or an exit. State read
 * from other threads sits behind two mutexes; the window and scheme maps have none.
 */
#include "desktop/platform/gtk/gtk_host.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/version.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/platform/bridge.hpp"
#include "desktop/platform/xdg.hpp"

namespace jyr_transfer_lib::platform {

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::host";

// The record behind one open window. GTK and WebKit signals carry its raw address as their data,
// so it must keep that address and live until the last of those signals has returned.
struct Window {
  GtkHost* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> dragged;  // the URIs of the drag over the page, if any
  // Starts at 0 and goes up when a load commits, so the first page shown is 1 and a reload makes
  // it 2. Commands carry the number they were called under, and channel messages are matched
  // against it.
  std::uint64_t page = 0;            // counts the loads of the page: a reload is a new page
  // Set by the page and not cleared again in the window's life, a reload included.
  bool page_holds_close = false;     // the page decides its close requests ({window: "holdClose"})
};

// Passed to WebKit as the raw user data of a registered scheme, so it has to stay in place for as
// long as requests for that scheme can come.
struct Scheme {
  GtkHost* host = nullptr;
  std::string name;
  SchemeHandler handler;
};

// Bytes that are not valid UTF-8, as a Linux file name may hold, become U+FFFD; with the library's
// default handler dump() would throw instead. Indent -1 keeps the text on one line.
std::string json_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// State kept apart from the GtkHost members. handler_mu guards the two handlers and the registered
// names; the other fields have no lock and must be touched on the main thread only. Labels, dialog
// answers and the exit code are under the host's mu_ instead.
struct GtkHost::Impl {
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only
  std::map<std::string, std::unique_ptr<Scheme>> schemes;                // main thread only
  std::mutex handler_mu;
  CommandHandler command_handler;
  WindowEvents window_events;
  std::vector<std::string> registered;
  bool notify_ready = false;
  bool loop_running = false;
};

namespace {

// The page's promise of one call, settled on the main thread.
class PageReply : public commands::Reply {
 public:
  PageReply(GtkHost& host, WebKitScriptMessageReply* reply, JSCContext* context)
      : host_(host), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Releasing is left to the main thread, and the task captures the pointers instead of this
  // object, which is gone by then. If no answer was given, the promise is rejected here, so a
  // handler that loses its reply does not leave the page waiting for ever.
  ~PageReply() override {
    auto* reply = reply_;
    auto* context = context_;
    bool settled = settled_.load();
    host_.run_on_main([reply, context, settled] {
      if (!settled) webkit_script_message_reply_return_error_message(reply, "the call was dropped unanswered");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void resolve(std::string json_text) override { settle(bridge::reply_ok(json_text)); }
  // The page's promise is fulfilled here too: the failure travels inside the text as the
  // "ok":false form. The promise itself is rejected only when WebKit is given an error message.
  void reject(std::string json_text) override { settle(bridge::reply_error(json_text)); }

 private:
  void settle(std::string text) {
    // The first answer wins, from whichever thread it comes; exchange() makes the test and the
    // mark one step, so two racing answers cannot both reach WebKit.
    if (settled_.exchange(true)) return;
    // The task takes references of its own, so it does not depend on this object still being there
    // when it runs.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    host_.run_on_main([reply, context, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  GtkHost& host_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> settled_{false};
};

// The answer of one scheme request, given on the main thread.
class RequestResponder : public SchemeResponder {
 public:
  RequestResponder(GtkHost& host, WebKitURISchemeRequest* request)
      : host_(host), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~RequestResponder() override {
    auto* request = request_;
    bool done = done_.load();
    host_.run_on_main([request, done] {
      if (!done) finish_error(request, "the request was dropped unanswered");
      g_object_unref(request);
    });
  }
  void respond(SchemeResponse response) override {
    if (done_.exchange(true)) return;
    auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    host_.run_on_main([request, response = std::move(response)]() mutable {
      // The body moves to the heap and the GBytes owns it from there: its free function deletes
      // the vector once the last reader is done. WebKit reads the stream after this task has
      // returned, so the bytes must not belong to the task.
      auto* body = new std::vector<std::uint8_t>(std::move(response.body));
      GBytes* bytes = g_bytes_new_with_free_func(
          body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(r, guint(response.status), nullptr);
      if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      // The type goes into the header list as well, unless the handler put its own Content-Type
      // there, which would otherwise appear twice.
      if (!response.content_type.empty() && !response.header("Content-Type"))
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
      for (const auto& [k, v] : response.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
      webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(request, r);
      g_object_unref(r);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  }
  void fail(std::string message) override {
    if (done_.exchange(true)) return;
    auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    host_.run_on_main([request, message = std::move(message)] {
      finish_error(request, message);
      g_object_unref(request);
    });
  }

 private:
  static void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  }
  GtkHost& host_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<Scheme*>(data);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (const char* p = webkit_uri_scheme_request_get_path(request)) req.path = p;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value ? value : "");
  }
  // The responder is shared, so the handler may answer before it returns or keep it and answer
  // later from another thread. Fields for which WebKit returned null keep their defaults.
  scheme->handler(req, std::make_shared<RequestResponder>(*scheme->host, request));
}

// Ignore every GLib message while `fn` runs (GTK's display warnings before we report our own line).
template <class F>
auto quietly(F fn) {
  // Has no captures, so it converts to the plain C function pointer that GLib takes. The handlers
  // come off again right after fn, so later GTK messages are logged as usual.
  auto drop = [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {};
  guint gdk = g_log_set_handler("Gdk", GLogLevelFlags(G_LOG_LEVEL_MASK), drop, nullptr);
  guint gtk = g_log_set_handler("Gtk", GLogLevelFlags(G_LOG_LEVEL_MASK), drop, nullptr);
  auto r = fn();
  g_log_remove_handler("Gdk", gdk);
  g_log_remove_handler("Gtk", gtk);
  return r;
}

}  // namespace

// Records the constructing thread as the main one, so the host has to be made on the thread that
// will run the GTK loop.
GtkHost::GtkHost(GtkHostOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()), impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, as the unique_ptr to it needs for its deletion.
GtkHost::~GtkHost() = default;

tl::expected<std::unique_ptr<GtkHost>, std::string> GtkHost::open(GtkHostOptions options) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as missing. The test comes before GTK is touched, so
  // the user reads which variables are needed and not merely that a display failed.
  if ((!x11 || !*x11) && (!wayland || !*wayland))
    return tl::unexpected(std::string("jyr-transfer needs a graphical display, and neither DISPLAY nor WAYLAND_DISPLAY is set"));
  if (!quietly([] { return gtk_init_check(nullptr, nullptr); })) {
    // Names the display that was tried: with DISPLAY=":0" the text says :0, and with DISPLAY empty
    // and WAYLAND_DISPLAY="wayland-0" it says wayland-0. The check above makes sure that one of
    // the two is usable text.
    return tl::unexpected(fmt::format("jyr-transfer cannot open the display {}", x11 && *x11 ? x11 : wayland));
  }
  g_set_prgname(jyr_core::kBundleId);
  g_set_application_name(jyr_core::kProductName);
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(options)));
  auto& impl = *host->impl_;
  // Must be set before register_scheme() below, which registers on this context.
  impl.context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(bridge::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(bridge::kScheme).c_str());
  // The program's own pages.
  auto assets = host->options_.assets;
  host->register_scheme(std::string(bridge::kScheme), [assets](const SchemeRequest& req, auto responder) {
    std::string_view path = req.path;
    // Only jyr://app/... is the program's page.
    if (!bridge::is_own_page(req.uri)) {
      // The scheme alone does not make an address the program's page: the host part has to match
      // as well, so other jyr: addresses end here with a 404.
      responder->respond(SchemeResponse{404, "text/plain", {}, {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'}});
      return;
    }
    responder->respond(serve_asset(assets, req.method, path));
  });
  if (host->options_.automation) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<GtkHost*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, jyr_core::kProductName);
                       webkit_application_info_set_version(info, 0, 3, 7);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // A driver is given a view that is already open instead of a new one: the
                       // main window's, else the first in label order. With windows "help" and
                       // "settings" and no "main" it gets "help"; with no window at all it gets
                       // null.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto& im = *static_cast<GtkHost*>(d)->impl_;
                                          auto it = im.windows.find("main");
                                          if (it == im.windows.end() && !im.windows.empty()) it = im.windows.begin();
                                          return it == im.windows.end() ? nullptr : it->second->view;
                                        }),
                                        self);
                       JYR_INFO(kTarget, "automation session started");
                     }),
                     host.get());
  }
  return host;
}

// Runs on the main thread, as an idle callback or directly at the end of run_loop().
int GtkHost::drain(void* p) {
  auto* self = static_cast<GtkHost*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(self->queue_mu_);
    // Takes the whole queue and clears the flag before any task runs. Tasks may then queue others
    // without meeting the lock, and those get a callback of their own. This matters when a task
    // opens a file dialog: the dialog's nested loop can run newly queued tasks, while the ones
    // behind it in this batch wait until it closes.
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) {
    // One failing task is logged and the rest of the batch still runs; an exception must not
    // travel through GLib's C code.
    try {
      fn();
    } catch (const std::exception& e) {
      JYR_ERROR(kTarget, "main-thread task failed: {}", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

// Callable from any thread. The task runs later even when the caller is on the main thread, which
// several callers rely on to get out of a running signal first. Tasks run in the order they were
// queued.
void GtkHost::run_on_main(std::function<void()> fn) {
  std::lock_guard lk(queue_mu_);
  queue_.push_back(std::move(fn));
  // One idle callback serves all the tasks queued before it runs: three quick calls add one
  // source, not three.
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // Default priority puts the tasks ahead of GTK's redraws and of ordinary idle work, so a busy
    // page does not hold up answers.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::drain, this, nullptr);
  }
}

template <class T>
T GtkHost::on_main(std::function<T()> fn) {
  // Waiting for a queued task here would block the very thread that has to run it, so the main
  // thread calls fn directly.
  if (on_main_thread()) return fn();
  // Shared because std::function needs a copyable callable and std::promise can only be moved.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Other threads block until the main loop reaches this task, so a caller must hold no lock that
  // a main-thread task needs.
  run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

jyr_core::Result<std::filesystem::path> GtkHost::app_data_dir() {
  // A folder given in the options takes the place of the XDG one, and the log folder follows it.
  if (options_.data_dir) return *options_.data_dir;
  return xdg::app_folder(xdg::Folder::Data);
}

std::optional<std::filesystem::path> GtkHost::app_log_dir() {
  auto d = app_data_dir();
  if (!d) return std::nullopt;
  return *d / "logs";
}

void GtkHost::to_all_pages(std::string script) {
  run_on_main([this, script = std::move(script)] {
    for (auto& [label, w] : impl_->windows) {
      // Evaluation is asynchronous and has no callback, so the loop does not wait for the pages,
      // and an error thrown by a script is not reported back.
      webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

namespace {
// The script that delivers an event; none for an invalid name or a payload that cannot be written.
std::optional<std::string> event_script_of(std::string_view event, const Json& payload) {
  if (!bridge::valid_event_name(event)) return std::nullopt;
  try {
    return bridge::event_script(event, json_dump(payload));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

// True means that the script was made and queued, not that a page has received it; with no window
// open the answer is still true.
bool GtkHost::emit(std::string_view event, const Json& payload) {
  auto script = event_script_of(event, payload);
  if (!script) return false;
  to_all_pages(std::move(*script));
  return true;
}

// Goes to every window, and nothing tells the sender whether a page took it; channel_message()
// addresses one page and reports back.
void GtkHost::channel_send(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) {
  to_all_pages(bridge::channel_script(channel_id, bytes));
}

void GtkHost::channel_end(std::uint64_t channel_id) { to_all_pages(bridge::channel_end_script(channel_id)); }

void GtkHost::channel_message(const PageChannelRef& channel, std::vector<std::uint8_t> bytes,
                              std::function<void(bool taken)> done) {
  // Encoded here, off the main thread.
  std::string data = bridge::base64(bytes);
  run_on_main([this, channel, data = std::move(data), done = std::move(done)]() mutable {
    auto it = impl_->windows.find(channel.window);
    // A reload keeps the window but ends its channels: a message meant for page 1 is answered with
    // done(false) once the window shows page 2. The test is made in the task, since the page can
    // change while the message waits in the queue.
    if (it == impl_->windows.end() || it->second->page != channel.page) {
      done(false);
      return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // Passed as a double because that is what a JavaScript number is; whole numbers are exact up
    // to 2^53.
    g_variant_dict_insert(&args, "id", "d", double(channel.id));
    g_variant_dict_insert(&args, "data", "s", data.c_str());
    const std::string_view body = bridge::channel_call_body();
    // The page's answer (a promise it settles once it has taken the bytes) comes back here.
    webkit_web_view_call_async_javascript_function(
        it->second->view, body.data(), gssize(body.size()), g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer user) {
          // Takes the heap copy of `done` back from the C callback, so it is freed on every way
          // out.
          std::unique_ptr<std::function<void(bool)>> taken(static_cast<std::function<void(bool)>*>(user));
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &e);
          // Only an exact false, or no value because the script failed, counts as not taken.
          // Undefined, which a function without a return gives, counts as taken.
          const bool ok = v && !(jsc_value_is_boolean(v) && !jsc_value_to_boolean(v));
          if (v) g_object_unref(v);
          if (e) g_error_free(e);
          (*taken)(ok);
        },
        new std::function<void(bool)>(std::move(done)));
  });
}

void GtkHost::set_window_events(WindowEvents events) {
  std::lock_guard lk(impl_->handler_mu);
  impl_->window_events = std::move(events);
}

// May be replaced while pages are calling: callers copy the handler under the lock and run the
// copy after releasing it, so a handler can itself call back into the host without a deadlock.
void GtkHost::set_command_handler(CommandHandler handler) {
  std::lock_guard lk(impl_->handler_mu);
  impl_->command_handler = std::move(handler);
}

void GtkHost::set_registered_commands(std::vector<std::string> names) {
  std::lock_guard lk(impl_->handler_mu);
  // Read when a window is created, for its boot script; windows already open keep the list they
  // started with.
  impl_->registered = std::move(names);
}

void GtkHost::register_scheme(std::string scheme, SchemeHandler handler) {
  on_main<bool>([this, scheme = std::move(scheme), handler = std::move(handler)]() mutable {
    // The first handler of a scheme stays: a second registration changes nothing and the caller is
    // not told.
    if (impl_->schemes.count(scheme)) return false;
    // On the heap because WebKit keeps the address: moving the unique_ptr into the map below
    // leaves the record where it is. No entry is erased while the host runs.
    auto entry = std::make_unique<Scheme>(Scheme{this, scheme, std::move(handler)});
    webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), on_scheme_request, entry.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    impl_->schemes.emplace(scheme, std::move(entry));
    return true;
  });
}

namespace {

// Runs inside WebKit's signal, on the main thread. Each path has to settle `reply` or hand it to a
// PageReply, or the page's promise stays pending. Commands and dialogs return early with a
// PageReply; the remaining kinds act at once and fall through to the null answer at the end.
void handle_message(Window& w, GtkHost::Impl& impl, JSCValue* value, WebKitScriptMessageReply* reply) {
  GtkHost& host = *w.host;
  const char* uri = webkit_web_view_get_uri(w.view);
  // Judged by the address the view shows now, and before the message is read, so a foreign page's
  // text does not reach the parser.
  if (!uri || !bridge::is_own_page(uri)) {
    JYR_WARN(kTarget, "a call from {} was refused: not a page of the program", uri ? uri : "(no page)");
    webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the program's own pages");
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string posted = json ? json : "null";
  g_free(json);
  auto parsed = bridge::parse_message(posted);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    webkit_script_message_reply_return_error_message(reply, err->c_str());
    return;
  }
  auto& msg = std::get<bridge::PageMessage>(parsed);
  if (auto* c = std::get_if<bridge::CommandMessage>(&msg)) {
    JYR_DEBUG(kTarget, "page call {} from window {}", c->cmd, w.label);
    CommandHandler handler;
    {
      std::lock_guard lk(impl.handler_mu);
      handler = impl.command_handler;
    }
    auto page_reply = std::make_shared<PageReply>(host, reply, jsc_value_get_context(value));
    if (!handler) {
      page_reply->reject(json_dump(Json(commands::not_found_text(c->cmd))));
      return;
    }
    // The page number goes along with the call, so that what is sent later can be tied to this
    // load of the page and not to the next one.
    handler(CommandCall{w.label, std::move(c->cmd), std::move(c->args_text), std::move(page_reply), w.page});
    return;
  }
  if (auto* q = std::get_if<bridge::DialogRequestMessage>(&msg)) {
    // The dialog runs from the event loop, not inside this signal; its answer settles the promise.
    auto page_reply = std::make_shared<PageReply>(host, reply, jsc_value_get_context(value));
    // Captures the host but not the window, which may be closed while the dialog is up; the
    // PageReply keeps what the answer needs.
    host.run_on_main([&host, request = std::move(*q), page_reply] {
      std::vector<FileFilter> filters;
      for (const auto& [name, exts] : request.filters) filters.push_back(FileFilter{name, exts});
      std::optional<std::string> path =
          request.save ? host.save_dialog(SaveDialogOptions{request.title, request.default_name, filters})
                       : host.open_dialog(OpenDialogOptions{request.title, request.directory, filters, request.folder});
      page_reply->resolve(path ? json_dump(Json(*path)) : "null");
    });
    return;
  }
  if (auto* t = std::get_if<bridge::WindowThemeMessage>(&msg)) {
    // "system" gives back the desktop's own choice, as it was before the page first chose.
    GtkSettings* gs = gtk_settings_get_default();
    static std::optional<gboolean> desktop_prefers_dark;
    if (gs) {
      gboolean now = FALSE;
      g_object_get(gs, "gtk-application-prefer-dark-theme", &now, nullptr);
      // Remembered at the first theme message, before anything is changed here. On a desktop that
      // prefers light, "dark" sets the flag to TRUE and a later "system" puts back FALSE. The
      // setting is shared by the program's windows, not held per window.
      if (!desktop_prefers_dark) desktop_prefers_dark = now;
      gboolean want = t->theme == "dark" ? TRUE : t->theme == "light" ? FALSE : *desktop_prefers_dark;
      if (want != now) g_object_set(gs, "gtk-application-prefer-dark-theme", want, nullptr);
    }
  } else if (std::holds_alternative<bridge::TooltipHideMessage>(msg)) {
    // A tooltip stays up until the pointer moves, also when a dialog now covers its element; the
    // web view gives its window one again with the next tooltip it shows.
    gtk_widget_set_has_tooltip(GTK_WIDGET(w.view), FALSE);
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(w.view));
  } else if (auto* e = std::get_if<bridge::EmitMessage>(&msg)) {
    if (e->to) host.emit_to(*e->to, e->event, Json::parse(e->payload_text));
    else host.emit(e->event, Json::parse(e->payload_text));
  } else if (auto* wr = std::get_if<bridge::WindowRequestMessage>(&msg)) {
    // A destroy request is queued even from this thread, so the window is not torn down inside its
    // own signal and the null answer below can still be given.
    if (wr->op == bridge::WindowRequestMessage::Op::Title) gtk_window_set_title(GTK_WINDOW(w.window), wr->text.c_str());
    else if (wr->op == bridge::WindowRequestMessage::Op::HoldClose) w.page_holds_close = true;
    else host.destroy_window(w.label);
  } else if (auto* d = std::get_if<bridge::DialogAnswerMessage>(&msg)) {
    if (!host.automation()) {
      webkit_script_message_reply_return_error_message(reply, "dialog answers are taken only in automation mode");
      return;
    }
    host.push_dialog_answer(d->answer);
  }
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

void GtkHost::push_dialog_answer(std::optional<std::string> answer) {
  std::lock_guard lk(mu_);
  // Answers are used in the order they came, one for each dialog.
  dialog_answers_.push_back(std::move(answer));
}

jyr_core::Result<void> GtkHost::create_window(const WindowOptions& options) {
  return on_main<jyr_core::Result<void>>([this, options]() -> jyr_core::Result<void> {
    auto& impl = *impl_;
    // The label is the key for events, channels and closing, so a second window with the same one
    // is refused and the open window is left as it is.
    if (impl.windows.count(options.label))
      return jyr_core::fail(jyr_core::CoreError::invalid(fmt::format("a window labelled {} is open", options.label)));
    // The signals below get this record's address; moving the unique_ptr into the map at the end
    // does not change it.
    auto w = std::make_unique<Window>();
    w->host = this;
    w->label = options.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "jyr", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::jyr",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* win = static_cast<Window*>(data);
                       handle_message(*win, *win->host->impl_, value, reply);
                       return TRUE;
                     }),
                     w.get());
    std::vector<std::string> registered;
    {
      std::lock_guard lk(impl.handler_mu);
      registered = impl.registered;
    }
    std::string boot = bridge::boot_script(options.label, registered, options_.automation);
    // Runs at document start, before the page's own scripts, so they can count on the boot data.
    // Injection is limited to the top frame: frames inside a page do not get it.
    WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.automation);
    // Built with g_object_new because the context, the content manager and the automation flag can
    // be set only during construction. The view takes its own references, so the local ones are
    // dropped right after.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           gboolean(options_.automation), nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    // Only the program's pages load in a window; other addresses go to the default application.
    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                       // Response decisions are another type, so they must leave before the cast
                       // below; FALSE hands them to WebKit's default.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                       WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                       const char* uri = webkit_uri_request_get_uri(req);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && bridge::is_own_page(uri))
                         return FALSE;
                       // Reached by foreign addresses and by any request for a new window, even
                       // one for a page of the program. A clicked https link leaves through
                       // open_url(), while a script that redirects without a user's gesture gets
                       // nothing.
                       webkit_policy_decision_ignore(decision);
                       if (uri && webkit_navigation_action_is_user_gesture(action)) {
                         auto* win = static_cast<Window*>(data);
                         (void)win->host->open_url(uri);
                       }
                       return TRUE;
                     }),
                     w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_width;
      geometry.min_height = options.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // Files dropped from the desktop: WebKit gets their data while the drag moves over the page;
    // at the drop the page hears of their paths as "jyr-file-drop" (WebKit handles the drop too).
    g_signal_connect(w->view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer win) {
                       auto* self = static_cast<Window*>(win);
                       self->dragged.clear();
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u; ++u) self->dragged.emplace_back(*u);
                         g_strfreev(uris);
                       }
                     }),
                     w.get());
    g_signal_connect(w->view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer win) -> gboolean {
                       auto* self = static_cast<Window*>(win);
                       // This handler runs before WebKit's own, and returning FALSE lets that one
                       // go on with the drop. Without a file among the URIs there is no payload
                       // and no event is sent.
                       if (auto payload = bridge::file_drop_payload(self->dragged, x, y)) {
                         std::string script = bridge::event_script("jyr-file-drop", *payload);
                         webkit_web_view_evaluate_javascript(self->view, script.data(), gssize(script.size()), nullptr,
                                                             nullptr, nullptr, nullptr, nullptr);
                       }
                       self->dragged.clear();
                       return FALSE;
                     }),
                     w.get());
    // Every load of the page is a page of its own: the channels of the one before end with it.
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Window*>(data)->page;
                     }),
                     w.get());
    // The page (window.close()) or a driver asks to close: the same as the user closing it.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       gtk_window_close(GTK_WINDOW(static_cast<Window*>(data)->window));
                     }),
                     w.get());
    // A close request passes two judges: first the program's callback, then the page if it holds
    // its closes. The page is sent "jyr:close-requested" and the window stays; if the page agrees
    // it posts {window: "destroy"}, which does not come through here again.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* win = static_cast<Window*>(data);
                       std::function<bool(const std::string&)> ask;
                       {
                         std::lock_guard lk(win->host->impl_->handler_mu);
                         ask = win->host->impl_->window_events.close_requested;
                       }
                       bool allow = !ask || ask(win->label);
                       if (allow && win->page_holds_close) {
                         // The page asks first and removes its window itself when it agrees.
                         std::string script = bridge::event_script("jyr:close-requested", "null");
                         webkit_web_view_evaluate_javascript(win->view, script.data(), gssize(script.size()), nullptr,
                                                             nullptr, nullptr, nullptr, nullptr);
                         return TRUE;
                       }
                       return allow ? FALSE : TRUE;  // TRUE holds the close back
                     }),
                     w.get());
    // Ctrl+Q in any window quits the way closing the main window does: through its close request.
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                       // Exactly Ctrl among the standard modifiers, so Ctrl+Shift+Q is not taken.
                       // The mask leaves Caps Lock out, but Caps Lock turns the key value into Q,
                       // hence both cases below.
                       bool ctrl = (key->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
                       if (!ctrl || (key->keyval != GDK_KEY_q && key->keyval != GDK_KEY_Q)) return FALSE;
                       static_cast<Window*>(data)->host->request_quit();
                       return TRUE;
                     }),
                     w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* win = static_cast<Window*>(data);
                       GtkHost* self = win->host;
                       std::string label = win->label;
                       auto& im = *self->impl_;
                       // The window leaves the map and the label list before the callback runs, so
                       // a callback that asks for the open windows no longer finds it. The
                       // extracted node keeps the record alive, since `win` and GTK's signal still
                       // use it.
                       auto node = im.windows.extract(label);
                       {
                         std::lock_guard lk(self->mu_);
                         std::erase(self->labels_, label);
                       }
                       std::function<void(const std::string&)> destroyed;
                       {
                         std::lock_guard lk(im.handler_mu);
                         destroyed = im.window_events.destroyed;
                       }
                       if (destroyed) destroyed(label);
                       // The window record goes once GTK is done with its signal.
                       self->run_on_main([n = std::make_shared<decltype(node)>(std::move(node))] {});
                       // Only a running loop is ended: gtk_main_quit() without one is an error in
                       // GTK.
                       if (im.windows.empty() && im.loop_running) gtk_main_quit();
                     }),
                     w.get());
    // Loading is asynchronous and this code occupies the main thread, so the page's first message
    // arrives after the window has been entered in the map below.
    webkit_web_view_load_uri(w->view, bridge::page_url(options.page).c_str());
    gtk_widget_show_all(w->window);
    {
      std::lock_guard lk(mu_);
      // A copy of the map's keys under mu_, so other threads can ask which windows exist without
      // waiting for the main thread.
      labels_.push_back(options.label);
    }
    impl.windows.emplace(options.label, std::move(w));
    return {};
  });
}

// Waits for the main thread and tells whether the window existed when fn was called. For closing,
// true means that the request was made; the program or the page may still refuse it.
bool GtkHost::with_window(std::string_view label, void (*fn)(GtkWindow*)) {
  return on_main<bool>([this, label = std::string(label), fn] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    fn(GTK_WINDOW(it->second->window));
    return true;
  });
}

bool GtkHost::close_window(std::string_view label) { return with_window(label, gtk_window_close); }

bool GtkHost::focus_window(std::string_view label) { return with_window(label, gtk_window_present); }

bool GtkHost::unminimize_window(std::string_view label) { return with_window(label, gtk_window_deiconify); }

bool GtkHost::show_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

// Skips the close request, so neither the program nor the page is asked. The answer comes from the
// label list without waiting; the task looks again because the window may go in between, and then
// it does nothing.
bool GtkHost::destroy_window(std::string_view label) {
  bool exists = false;
  {
    std::lock_guard lk(mu_);
    exists = std::find(labels_.begin(), labels_.end(), label) != labels_.end();
  }
  if (!exists) return false;
  run_on_main([this, label = std::string(label)] {
    auto it = impl_->windows.find(label);
    if (it != impl_->windows.end()) gtk_widget_destroy(it->second->window);
  });
  return true;
}

// True tells that the event could be written, not that the label exists: the window is looked up
// later, and an unknown label drops the event silently.
bool GtkHost::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto made = event_script_of(event, payload);
  if (!made) return false;
  run_on_main([this, label = std::string(label), script = std::move(*made)] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return;
    webkit_web_view_evaluate_javascript(it->second->view, script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return true;
}

void GtkHost::request_quit() {
  run_on_main([this] {
    auto it = impl_->windows.find("main");
    // With a main window this is a request that can be refused, as if the user had closed it.
    // Without one there is nobody to ask and the loop ends directly.
    if (it != impl_->windows.end()) gtk_window_close(GTK_WINDOW(it->second->window));
    else if (impl_->loop_running && gtk_main_level() > 0) gtk_main_quit();
  });
}

std::vector<std::string> GtkHost::window_labels() {
  std::lock_guard lk(mu_);
  return labels_;
}

std::optional<std::string> GtkHost::dialog_answer() {
  std::lock_guard lk(mu_);
  if (dialog_answers_.empty()) return std::nullopt;  // nothing queued by the test: cancelled
  auto a = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return a;
}

namespace {

// The parent for file dialogs; with no main window open it is null and the dialog stands alone.
GtkWindow* main_window(GtkHost::Impl& impl) {
  auto it = impl.windows.find("main");
  return it == impl.windows.end() ? nullptr : GTK_WINDOW(it->second->window);
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without the dot: "txt" becomes the pattern "*.txt".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Takes over the caller's reference to the dialog. The call blocks here, but its nested loop keeps
// the windows and queued tasks going. A choice without a local path gives no file name and looks
// the same as a cancelled dialog.
std::optional<std::string> run_chooser(GtkFileChooserNative* native) {
  std::optional<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      out = name;
      g_free(name);
    }
  }
  g_object_unref(native);
  return out;
}

}  // namespace

std::optional<std::string> GtkHost::open_dialog(const OpenDialogOptions& options) {
  // Taken from the queue on the calling thread, with no dialog shown and no wait for the main
  // thread.
  if (options_.automation) return dialog_answer();
  return on_main<std::optional<std::string>>([this, options] {
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(options.title.c_str(), main_window(*impl_), action, nullptr, nullptr);
    if (!options.folder.empty()) (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), options.folder.c_str());
    add_filters(GTK_FILE_CHOOSER(native), options.filters);
    return run_chooser(native);
  });
}

std::optional<std::string> GtkHost::save_dialog(const SaveDialogOptions& options) {
  if (options_.automation) return dialog_answer();
  return on_main<std::optional<std::string>>([this, options] {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.c_str(), main_window(*impl_),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), options.default_name.c_str());
    add_filters(GTK_FILE_CHOOSER(native), options.filters);
    return run_chooser(native);
  });
}

jyr_core::Result<void> GtkHost::open_url(std::string_view url) {
  std::string uri(url);
  if (!uri.empty() && uri.front() == '/') {
    GError* e = nullptr;
    char* u = g_filename_to_uri(uri.c_str(), nullptr, &e);
    if (!u) {
      // The message is copied before the GError that owns it is freed.
      std::string msg = e ? e->message : "not a file path";
      if (e) g_error_free(e);
      return jyr_core::fail(jyr_core::CoreError::invalid(msg));
    }
    uri = u;
    g_free(u);
  }
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
    std::string msg = e ? e->message : "no application opens it";
    if (e) g_error_free(e);
    return jyr_core::fail(jyr_core::CoreError::invalid(fmt::format("cannot open {}: {}", uri, msg)));
  }
  return {};
}

void GtkHost::notify(std::string_view title, std::string_view body) {
  run_on_main([this, title = std::string(title), body = std::string(body)] {
    // The library is started with the first notification; if that fails, the next one tries again.
    // The flag needs no lock, as it is used on the main thread alone.
    if (!impl_->notify_ready) impl_->notify_ready = notify_init(jyr_core::kProductName);
    if (!impl_->notify_ready) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* e = nullptr;
    if (!notify_notification_show(n, &e)) {
      JYR_DEBUG(kTarget, "notification not shown: {}", e ? e->message : "unknown");
      if (e) g_error_free(e);
    }
    g_object_unref(n);
  });
}

int GtkHost::run_loop() {
  // The end of the desktop session (or a kill) asks like the user closing the main window does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop and not inside the signal handler, so it may take locks
    // and allocate. The source stays, so a second signal asks again if the first request was
    // refused.
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      static_cast<GtkHost*>(data)->request_quit();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  impl_->loop_running = true;
  // With no window the loop is not entered, as there would be no last window whose closing ends
  // it.
  if (!impl_->windows.empty()) gtk_main();
  impl_->loop_running = false;
  // Runs what was queued as the loop ended, such as freeing the last window's record or settling
  // replies.
  drain(this);
  std::lock_guard lk(mu_);
  return exit_code_;
}

// Ends the loop without asking any window. The code is stored before the quit is queued, so after
// exit(3) the loop cannot end through that task with run_loop() still returning the old value.
void GtkHost::exit(int code) {
  {
    std::lock_guard lk(mu_);
    exit_code_ = code;
  }
  run_on_main([this] {
    if (impl_->loop_running && gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace jyr_transfer_lib::platform
