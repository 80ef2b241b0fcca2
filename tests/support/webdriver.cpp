/*
 * Runs a program on a private X display and drives its window over HTTP with JSON.
 * DrivenApp::start() brings up Xvfb, then the driver, then a session, each needing the one before.
 * Session commands pass through call(), which sends them with http() and unwraps the reply with
 * value_of(). Failures travel back as error texts in Expected, so callers chain steps with
 * and_then and map, and the first error passes through unchanged.
 */
#include "tests/support/webdriver.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace jyr_test {

namespace {

// The WebDriver protocol's key for a web element in replies.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

struct HttpReply {
  long status = 0;
  std::string body;
};

// Fails only when no complete exchange took place, such as a refused connection or a timeout. A
// reply with status 404 or 500 is still a success here, and value_of() turns it into an error
// later.
Expected<HttpReply> http(const std::string& method, const std::string& url, const std::string& body,
                         long timeout_s = 120) {
  // A static initializer runs once even when several threads arrive together, which keeps the
  // global curl setup to a single call before the first handle.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  CURL* c = curl_easy_init();
  if (!c) return tl::unexpected(std::string("curl_easy_init failed"));
  HttpReply r;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  // Bypasses any proxy named in the environment, which could not reach a driver on this machine's
  // loopback address.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    // curl keeps this pointer without copying the data, so body must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  // curl_easy_setopt is variadic, so the plus sign is needed to turn the lambda into a plain
  // function pointer. Returning a count other than s * n would make curl abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return tl::unexpected(method + " " + url + ": " + curl_easy_strerror(rc));
  return r;
}

// The "value" of a WebDriver reply, or the error it carries.
Expected<Json> value_of(const std::string& what, const HttpReply& r) {
  // The body is parsed before the status is checked, because a failed command also carries its
  // error and message inside "value". A reply without "value" gives null.
  Json j;
  try {
    j = Json::parse(r.body);
  } catch (const std::exception&) {
    return tl::unexpected(what + ": HTTP " + std::to_string(r.status) + ", not JSON: " + r.body.substr(0, 300));
  }
  Json v = j.contains("value") ? j["value"] : Json();
  if (r.status != 200) {
    std::string err = v.is_object() ? v.value("error", "") + ": " + v.value("message", "") : r.body.substr(0, 300);
    return tl::unexpected(what + ": HTTP " + std::to_string(r.status) + " " + err);
  }
  return v;
}

// Follows JavaScript for values that come back as JSON: null, false, 0 and "" are false, while
// empty arrays and objects are true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

// A JSON string is also a valid JavaScript literal, so selectors and texts with quotes or
// backslashes can be pasted into a script.
std::string quote(const std::string& s) { return Json(s).dump(); }

}  // namespace

std::filesystem::path artifact_path(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(JYR_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  return dir / name;
}

std::string jyr_transfer_path() { return std::string(JYR_BINARY_DIR) + "/bin/jyr-transfer"; }
std::string jyr_transfer_test_path() { return std::string(JYR_BINARY_DIR) + "/bin/jyr-transfer-test-build"; }

Expected<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height) {
  int fds[2];
  // Close-on-exec keeps both ends out of unrelated child processes. A stray copy of the write end
  // would stop the read below from seeing the end of the stream if Xvfb died.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe failed"));
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  auto p = ChildProcess::start({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                "-nolisten", "tcp", "-noreset"},
                               {.keep_fd = fds[1]});
  ::close(fds[1]);
  if (!p) {
    ::close(fds[0]);
    return tl::unexpected(p.error());
  }
  std::string number;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pollfd pfd{fds[0], POLLIN, 0};
    // Waits in slices of 200 ms so that the 30 second limit is checked even when nothing arrives.
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero bytes means that no process holds the write end any more, so nothing further can come.
    if (n <= 0) break;
    // The number may arrive in pieces, so it is collected until the newline. For example, "9" and
    // then "9\n" end up as display ":99".
    number.append(buf, std::size_t(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) return tl::unexpected(std::string("Xvfb did not report its display"));
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(*p), ":" + number));
}

Expected<std::unique_ptr<WebDriverServer>> WebDriverServer::start(std::map<std::string, std::string> env,
                                                                  const std::string& log_file,
                                                                  const std::string& target) {
  std::string last = "no attempt";
  // Another process can take the port between free_port() and the driver's own bind, so each
  // attempt picks a new one. Failing to start the process at all returns at once, without another
  // attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_port();
    std::vector<std::string> argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"};
    if (!target.empty()) argv.push_back("--target=" + target);
    auto p = ChildProcess::start(argv, {.env = env, .output_file = log_file});
    if (!p) return tl::unexpected(p.error());
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A driver that exits early ends this attempt without using up its 20 seconds. With five
    // attempts, a driver that runs but never answers costs about 100 seconds.
    while (std::chrono::steady_clock::now() < end && p->running()) {
      auto r = http("GET", url + "/status", "", 5);
      if (r && r->status == 200) return std::unique_ptr<WebDriverServer>(new WebDriverServer(std::move(*p), url));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    last = "WebKitWebDriver did not answer on port " + std::to_string(port);
  }
  return tl::unexpected(last);
}

Expected<std::unique_ptr<WebDriverSession>> WebDriverSession::open(const WebDriverServer& server,
                                                                   const std::string& binary,
                                                                   const std::vector<std::string>& args) {
  // A brace list made up only of pairs that start with a string becomes a JSON object, so this
  // gives {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": ..., "args":
  // [...]}}}}.
  Json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  return create(server, caps);
}

Expected<std::unique_ptr<WebDriverSession>> WebDriverSession::attach(const WebDriverServer& server) {
  // No program is named because the server already has its target. Json::object() is needed to
  // send {}, since an empty brace pair would become null.
  return create(server, Json{{"capabilities", {{"alwaysMatch", Json::object()}}}});
}

// Shared by open() and attach(). The session id becomes part of base_, so later commands need only
// their path below it.
Expected<std::unique_ptr<WebDriverSession>> WebDriverSession::create(const WebDriverServer& server, const Json& caps) {
  auto r = http("POST", server.url() + "/session", caps.dump());
  if (!r) return tl::unexpected(r.error());
  auto v = value_of("new session", *r);
  if (!v) return tl::unexpected(v.error());
  if (!v->is_object() || !v->contains("sessionId")) return tl::unexpected("new session: no session id in " + r->body);
  return std::unique_ptr<WebDriverSession>(
      new WebDriverSession(server.url() + "/session/" + (*v)["sessionId"].get<std::string>(), (*v)["sessionId"]));
}

// Blocks for up to 30 seconds and ignores the result. The driver must still be running, which
// DrivenApp ensures by declaring session_ after driver_, so that it is destroyed first.
WebDriverSession::~WebDriverSession() { (void)http("DELETE", base_, "", 30); }

Expected<Json> WebDriverSession::call(const std::string& method, const std::string& path, const Json& body) {
  // A null body becomes "{}", since a WebDriver POST must carry a JSON object. For other methods
  // http() does not send the body.
  auto r = http(method, base_ + path, body.is_null() ? std::string("{}") : body.dump());
  if (!r) return tl::unexpected(r.error());
  return value_of(method + " " + path, *r);
}

Expected<std::string> WebDriverSession::title() {
  return call("GET", "/title").and_then([](Json v) -> Expected<std::string> {
    if (!v.is_string()) return tl::unexpected(std::string("title is not a text"));
    return v.get<std::string>();
  });
}

Expected<std::string> WebDriverSession::find(const std::string& css) {
  return call("POST", "/element", Json{{"using", "css selector"}, {"value", css}})
      .and_then([&](Json v) -> Expected<std::string> {
        if (!v.is_object() || !v.contains(kElementKey)) return tl::unexpected("no element " + css);
        return v[kElementKey].get<std::string>();
      });
}

Expected<std::string> WebDriverSession::text(const std::string& element_id) {
  return call("GET", "/element/" + element_id + "/text").and_then([](Json v) -> Expected<std::string> {
    if (!v.is_string()) return tl::unexpected(std::string("element text is not a text"));
    return v.get<std::string>();
  });
}

Expected<void> WebDriverSession::click(const std::string& element_id) {
  // map() drops the reply's value and keeps an error, if there is one.
  return call("POST", "/element/" + element_id + "/click", Json::object()).map([](Json) {});
}

Expected<Json> WebDriverSession::execute(const std::string& script, Json args) {
  return call("POST", "/execute/sync", Json{{"script", script}, {"args", std::move(args)}});
}

Expected<Json> WebDriverSession::execute_async(const std::string& script, Json args) {
  return call("POST", "/execute/async", Json{{"script", script}, {"args", std::move(args)}});
}

// The limit is checked after the script has run, so the script runs at least once even with a
// limit of zero. A failed call counts as "not yet", which lets a wait survive a page that is still
// loading; the last value or error goes into the final message. One slow call can overrun the
// limit, as it is not interrupted.
Expected<Json> WebDriverSession::wait_until(const std::string& script, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last = "never ran";
  for (;;) {
    auto v = execute(script);
    if (v && truthy(*v)) return v;
    last = v ? v->dump() : v.error();
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return tl::unexpected("waited in vain for: " + script + " (last: " + last + ")");
}

Expected<std::string> WebDriverSession::wait_text(const std::string& css, const std::string& needle,
                                                  std::chrono::milliseconds limit) {
  std::string script = "const e = document.querySelector(" + quote(css) +
                       "); return e && e.textContent.includes(" + quote(needle) + ") ? e.textContent : null;";
  // The script gives null until the text matches, so a value that passes truthy() is a string and
  // get() does not throw. An element with empty text keeps the wait going even for an empty
  // needle, because "" is not truthy.
  return wait_until(script, limit).map([](Json v) { return v.get<std::string>(); });
}

Expected<void> WebDriverSession::set_window_size(int width, int height) {
  return call("POST", "/window/rect", Json{{"width", width}, {"height", height}}).map([](Json) {});
}

Expected<std::vector<std::uint8_t>> WebDriverSession::screenshot_png() {
  // Two frames first, so a resize or change just made is painted.
  (void)call("POST", "/execute/async",
             Json{{"script", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
                  {"args", Json::array()}});
  return call("GET", "/screenshot").and_then([](Json v) -> Expected<std::vector<std::uint8_t>> {
    if (!v.is_string()) return tl::unexpected(std::string("screenshot is not a text"));
    const auto& b64 = v.get_ref<const std::string&>();
    // Base64 turns 4 characters into 3 bytes; the extra 3 leave room to spare.
    std::vector<std::uint8_t> out(b64.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0) return tl::unexpected(std::string("screenshot is not base64"));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off. For "TQ==" the
    // buffer has 6 bytes, n is 3 and pad is 2, which leaves the single byte "M".
    std::size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    out.resize(std::size_t(n) - pad);
    return out;
  });
}

Expected<void> WebDriverSession::save_screenshot(const std::filesystem::path& png) {
  return screenshot_png().and_then([&](std::vector<std::uint8_t> bytes) -> Expected<void> {
    std::ofstream f(png, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) return tl::unexpected("cannot write " + png.string());
    return {};
  });
}

// The answer is encoded twice: dump() makes it JSON text, and quote() makes that text a JavaScript
// string literal. The path /tmp/a is therefore posted as a string that holds "/tmp/a" with its
// quotes, and a cancel as a string that holds null.
Expected<void> WebDriverSession::queue_dialog_answer(std::optional<std::string> path) {
  Json answer = path ? Json(*path) : Json();
  // Posted from the page itself, the one way in that the program listens to.
  std::string script = "const done = arguments[0]; window.webkit.messageHandlers.jyr.postMessage({dialogAnswer: " +
                       quote(answer.dump()) + "}).then(() => done(true), (e) => done(String(e)));";
  return call("POST", "/execute/async", Json{{"script", script}, {"args", Json::array()}})
      .and_then([](Json v) -> Expected<void> {
        // The script reports true when the promise resolves and the error's text when it is
        // rejected, so anything but true is a refusal.
        if (v != Json(true)) return tl::unexpected("dialog answer refused: " + v.dump());
        return {};
      });
}

Expected<std::unique_ptr<DrivenApp>> DrivenApp::start(Options options) {
  // Every early return below destroys app and with it whatever was already started. Members go in
  // reverse order of declaration: session, driver, program, Xvfb and last the home folder they
  // use.
  std::unique_ptr<DrivenApp> app(new DrivenApp());
  auto xvfb = Xvfb::start();
  if (!xvfb) return tl::unexpected(xvfb.error());
  app->xvfb_ = std::move(*xvfb);
  const auto& h = app->home_.path();
  for (const char* d : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(h / d);
  ::chmod((h / "runtime").c_str(), 0700);
  // The empty WAYLAND_DISPLAY and the x11 backend keep the window on the private Xvfb display. The
  // bus address names a socket that is not created here, so the program does not reach the
  // desktop's own session bus.
  std::map<std::string, std::string> env = {
      {"DISPLAY", app->xvfb_->display()},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
      {"XDG_DATA_HOME", (h / "data").string()},
      {"XDG_CONFIG_HOME", (h / "config").string()},
      {"XDG_CACHE_HOME", (h / "cache").string()},
      {"XDG_RUNTIME_DIR", (h / "runtime").string()},
      {"NO_AT_BRIDGE", "1"},
      {"NO_COLOR", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h / "runtime" / "no-bus").string()},
  };
  // Applied last, so a caller can replace any of the defaults above.
  for (auto& [k, v] : options.env) env[k] = v;
  if (!options.attach) {
    auto driver = WebDriverServer::start(env, (h / "output.log").string());
    if (!driver) return tl::unexpected(driver.error());
    app->driver_ = std::move(*driver);
    auto session = WebDriverSession::open(*app->driver_, options.binary, options.args);
    // The log is added to the error because the home folder that holds it is removed when app is
    // destroyed on return.
    if (!session) return tl::unexpected(session.error() + "\n" + app->program_output());
    app->session_ = std::move(*session);
    return app;
  }
  const std::string inspector = "127.0.0.1:" + std::to_string(free_port());
  // Set after the caller's variables, so it overrides theirs. The program's inspector address and
  // the driver's target must be the same.
  env["WEBKIT_INSPECTOR_SERVER"] = inspector;
  std::vector<std::string> argv = {options.binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  auto program = ChildProcess::start(argv, {.env = env, .output_file = (h / "output.log").string()});
  if (!program) return tl::unexpected(program.error());
  app->program_.emplace(std::move(*program));
  // The driver gets a log of its own here, so in this mode output.log holds the program's output
  // alone.
  auto driver = WebDriverServer::start(env, (h / "driver.log").string(), inspector);
  if (!driver) return tl::unexpected(driver.error());
  app->driver_ = std::move(*driver);
  // The program opens its inspector address a moment after it starts.
  std::string last;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Early attempts may fail while the inspector address is not open yet, so they are repeated
  // every 100 ms. The loop gives up after 30 seconds or as soon as the program exits.
  while (std::chrono::steady_clock::now() < end && app->program_->running()) {
    auto session = WebDriverSession::attach(*app->driver_);
    if (session) {
      app->session_ = std::move(*session);
      return app;
    }
    last = session.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return tl::unexpected("no session with the program: " + last + "\n" + app->program_output());
}

std::filesystem::path DrivenApp::data_dir() const { return home_.path() / "data" / "app.jyr.transfer"; }

// Reads the log as it stands at the time of the call, also while the program runs. A missing file
// gives an empty string.
std::string DrivenApp::program_output() const {
  std::ifstream f(home_.path() / "output.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace jyr_test
