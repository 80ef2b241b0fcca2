// SSH terminals against the sshd peer on loopback:
//   - keystroke round trip: one byte through terminal_write until the pseudo-terminal's echo of
//     it comes back out of the terminal's channel, both at the program's edge (the command in,
//     the channel message out) and in the real window (from the page's call to the page's
//     channel), median and 99th percentile;
//   - output: `cat` of a text file (200 MB with JYR_BENCH_FULL=1, 16 MB otherwise) in the
//     Terminal view of the real window under Xvfb, through the command channel into the widget,
//     up to the widget having parsed the last byte, against `ssh -tt host cat FILE > /dev/null`
//     in the same run (the same cipher, aes256-gcm@openssh.com), with the window's frame times
//     while it runs (requestAnimationFrame).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/connector/known_hosts.hpp"
#include "desktop/commands/dispatch.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/site_sessions.hpp"
#include "tests/support/webdriver.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using jyr_test::Json;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The sample nearest rank p * (n - 1), rounded half up, with no interpolation. 200 samples at p =
// 0.99 give 197.51, so index 197; at p = 0.5 they give 100, the upper of the two middle ones. The
// vector is taken by value because it is sorted here and callers keep their own order. An empty
// set gives -1, which no duration can be.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A reply nobody waits for (terminal_write answers at once).
struct Ignored : jyr_transfer_lib::commands::Reply {
  void resolve(std::string) override {}
  void reject(std::string) override {}
};

// Keystrokes at the program's edge: the round trip of each typed byte, in microseconds.
std::vector<double> program_round_trips(int keys, std::string& error) {
  jyr_test::SiteSessions sites;
  auto site = sites.open(jyr_test::SiteKind::Sftp);
  // Failure is reported through two outputs: an empty vector and the text in error. The caller
  // tests only the vector, so every early return here must leave it empty.
  if (!site) {
    error = site.error();
    return {};
  }
  // The 1 after __CHANNEL__ is the channel number that wait_channel and channel_text use below;
  // the two must stay the same.
  auto r = jyr_test::call_command(sites.app(), "terminal_open",
                                  {{"profileId", "site"}, {"cols", 80}, {"rows", 24}, {"output", "__CHANNEL__:1"}});
  if (!r.ok) {
    error = r.text;
    return {};
  }
  const std::string id = r.value.get<std::string>();
  auto& host = sites.host();
  // Queues one terminal_write and returns without looking at its answer. Progress is judged only
  // by what shows up on channel 1.
  auto write = [&](const std::string& data) {
    jyr_transfer_lib::commands::Invocation inv;
    inv.name = "terminal_write";
    inv.args = Json{{"id", id}, {"data", data}}.dump();
    inv.reply = std::make_shared<Ignored>();
    sites.app().invoke(std::move(inv));
  };
  auto shows = [&](const std::string& needle) {
    return host.wait_channel(1, [&](std::string_view t) { return t.find(needle) != std::string_view::npos; },
                             std::chrono::seconds(30));
  };
  // A reader that keeps the line discipline echoing and takes every line.
  write("cat >/dev/null\r");
  // The needle includes the line end. The pseudo-terminal echoes Enter as CR LF, so a match means
  // the whole command line was entered, not just partly echoed.
  if (!shows("cat >/dev/null\r\n")) {
    error = "no shell";
    return {};
  }
  std::vector<double> us;
  for (int i = 0; i < keys; ++i) {
    // A terminal in line mode holds an unfinished line in a bounded buffer, so the line is ended
    // regularly and never grows past 64 characters. With 200 keys this happens at i = 63, 127 and
    // 191. The Enter falls outside the timed part.
    if (i % 64 == 63) {
      std::size_t before = host.channel_text(1).size();
      // Enter comes back as two bytes, CR and LF, hence the wait for before + 2. Waiting for one
      // byte could let the LF arrive later and be taken for the echo of the next key.
      write("\r");
      (void)host.wait_channel(1, [&](std::string_view t) { return t.size() >= before + 2; }, std::chrono::seconds(30));
    }
    // The length must be read before the write; read afterwards, it could already contain the
    // echo, and the wait would then find no growth.
    const std::size_t before = host.channel_text(1).size();
    auto t0 = Clock::now();
    write("k");
    // Any growth counts as the echo. That holds because cat sends its output to /dev/null, so the
    // channel carries nothing but echoes, and because one key is in flight at a time.
    if (!host.wait_channel(1, [&](std::string_view t) { return t.size() > before; }, std::chrono::seconds(30))) {
      // The message ends with the last 80 bytes of output, or all of it if shorter. The {:?}
      // format escapes control characters, so terminal sequences print as readable text.
      error = fmt::format("the echo of key {} never came; the shell's last output: {:?}", i,
                          host.channel_text(1).substr(host.channel_text(1).size() > 80 ? host.channel_text(1).size() - 80 : 0));
      // The samples gathered so far are dropped, so a run that stalls halfway is reported as
      // failed and not as a shorter series.
      return {};
    }
    // Microseconds; main divides by 1000 when it prints milliseconds.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)jyr_test::call_command(sites.app(), "terminal_close", {{"id", id}});
  return us;
}

// The window is usable only when error is empty. app can be set alongside an error, when a step
// after the start failed, and it is null when the start itself failed. The struct owns the running
// program, which lives until app is reset or destroyed.
struct Window {
  std::unique_ptr<jyr_test::DrivenApp> app;
  std::string error;
};

// The program in a window with the site saved and connected, the Terminal view showing a shell.
Window open_window(const std::map<std::string, std::string>& sshd, const std::string& dbus, const fs::path& home) {
  Window w;
  jyr_test::DrivenApp::Options options;
  // The program gets a home directory of its own and the session bus of the keyring peer. Main
  // relies on this fresh home when it takes the first listed profile as the benchmark's site.
  options.env = {{"HOME", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", dbus}};
  auto started = jyr_test::DrivenApp::start(options);
  if (!started) {
    w.error = started.error();
    return w;
  }
  w.app = std::move(*started);
  auto& s = w.app->session();
  (void)s.set_window_size(1280, 820);
  // The page must have drawn its toolbar before commands are sent through it and its buttons are
  // looked up.
  if (auto ready = s.wait_until("return document.querySelector('.toolbar') !== null;"); !ready) {
    w.error = ready.error();
    return w;
  }
  // Runs one program command from inside the page and returns its parsed answer. The arguments
  // travel as JSON text within the script's arguments, and a rejected call comes back as the text
  // of its error. If the script itself fails the result is null, whose "ok" member then compares
  // unequal to true.
  auto call = [&](const std::string& cmd, const Json& args) -> Json {
    auto r = s.execute_async(
        "const [cmd, args, done] = arguments;"
        "window.webkit.messageHandlers.jyr.postMessage({cmd, args}).then(t => done(t), e => done(String(e)));",
        Json::array({cmd, args.dump()}));
    return r && r->is_string() ? Json::parse(r->get<std::string>(), nullptr, false) : Json();
  };
  const int port = std::stoi(sshd.at("SSHD_PORT"));
  // Both host keys are recorded before connecting, since the algorithm negotiated with the server
  // decides which of the two it presents.
  for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"},
                                std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}}) {
    call("trust_host_key", {{"host", "127.0.0.1"}, {"port", port}, {"algorithm", algorithm}, {"fingerprint", sshd.at(key)}});
  }
  Json saved = call("save_profile",
                    {{"req",
                      {{"profile",
                        {{"id", ""}, {"name", "Bench server"}, {"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", port},
                         {"username", sshd.at("SSHD_USER")}, {"auth", {{"type", "password"}}},
                         {"remote_path", sshd.at("SSHD_ROOT")}}},
                       {"secret", sshd.at("SSHD_PASSWORD")},
                       {"remember", true},
                       {"proxy_secret", nullptr},
                       {"jump_secret", nullptr}}}});
  if (saved["ok"] != true) {
    w.error = "save_profile: " + saved.dump();
    return w;
  }
  (void)s.execute("window.__jyrEvent('sites-changed', null); return true;");
  // Connect from the site manager, then a shell in the Terminal view.
  const char* steps[] = {
      "const b = [...document.querySelectorAll('.toolbar button')].find(b => b.textContent.includes('Site Manager')); if (!b) return false; b.click(); return true;",
      "const e = document.querySelector('.site-entry'); if (!e) return false; e.click(); return true;",
      "const b = [...document.querySelectorAll('.site-form-actions button')].find(b => b.textContent.trim() === 'Connect' && !b.disabled); if (!b) return false; b.click(); return true;",
      "return document.querySelector('[data-pane-key=main-remote] .file-body') !== null && document.querySelector('.modal') === null && document.querySelector('.tab .dot.connected') !== null;",
      "const b = [...document.querySelectorAll('.bottom-tabs button')].find(b => b.textContent === 'Terminal'); if (!b) return false; b.click(); return true;",
      "const b = [...document.querySelectorAll('.terminal-tools button')].find(b => b.textContent.includes('New terminal') && !b.disabled); if (!b) return false; b.click(); return true;",
      "return (document.querySelector('.terminal-view:not([hidden]) .xterm-rows')?.textContent ?? '').includes('$');",
  };
  // The steps depend on each other and must run in this order. A clicking script returns false
  // without clicking while its button is absent or disabled, and true straight after the click, so
  // repeating it until it succeeds clicks once. The other scripts only look: for the connected
  // remote pane with no dialog open, and for a "$" in the visible terminal, which is taken as the
  // shell's prompt.
  for (const char* step : steps) {
    if (auto ok = s.wait_until(step, std::chrono::seconds(60)); !ok) {
      w.error = std::string("window step failed: ") + step + ": " + ok.error();
      return w;
    }
  }
  return w;
}

// Types into the focused terminal.
bool type_line(jyr_test::WebDriverSession& s, const std::string& text, bool enter) {
  // Builds a single WebDriver key sequence, a press and a release for each character: "ls" with
  // Enter becomes six actions. Characters are taken byte by byte, so text has to be plain ASCII.
  Json keys = Json::array();
  for (char c : text) {
    keys.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
    keys.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
  }
  // Enter is separate from the text so that a caller can type a line, prepare something, and then
  // send Enter alone with an empty text.
  if (enter) {
    keys.push_back({{"type", "keyDown"}, {"value", jyr_test::keys::kEnter}});
    keys.push_back({{"type", "keyUp"}, {"value", jyr_test::keys::kEnter}});
  }
  // Success means that the driver performed the key actions. Whether the shell has echoed them is
  // for the caller to check.
  return s.call("POST", "/actions", Json{{"actions", Json::array({{{"type", "key"}, {"id", "kb"}, {"actions", keys}}})}})
      .has_value();
}

// Counts what reaches the page's channels and when the widget has taken it, and the frames.
const char* kArm =
    "const b = window.__bench = {bytes: 0, first: null, last: null, pending: 0, closed: false, frames: [], prev: null, on: true};"
    "if (!window.__benchWrapped) {"
    "  window.__benchWrapped = true;"
    "  const chan = window.__jyrChannel, ev = window.__jyrEvent;"
    "  window.__jyrChannel = (id, data) => {"
    "    const x = window.__bench; const now = performance.now();"
    "    if (x.on) { if (x.first === null && data.length > 64) { x.first = now; x.prev = null; } x.bytes += data.length * 3 / 4 - (data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0); }"
    "    const r = chan(id, data); x.pending++;"
    "    Promise.resolve(r).then(() => { x.pending--; x.last = performance.now(); });"
    "    return r;"
    "  };"
    "  window.__jyrEvent = (name, payload) => { if (name === 'terminal-closed') window.__bench.closed = true; return ev(name, payload); };"
    "}"
    "const frame = (t) => { if (!b.on) return; if (b.first !== null && b.prev !== null) b.frames.push(t - b.prev); b.prev = t; requestAnimationFrame(frame); };"
    "requestAnimationFrame(frame); return true;";

// The page's clock is coarsened to 1 ms, so the mean is given beside the median.
const char* kKeystrokes =
    "const [n, done] = arguments;"
    "const id = window.__benchTerminal;"
    "const out = [];"
    "const chan = window.__jyrChannel;"
    "let waiting = null;"
    "window.__jyrChannel = (cid, data) => { if (cid !== 900002) return chan(cid, data);"
    "  if (waiting) { const w = waiting; waiting = null; w(); } return true; };"
    "const send = (data) => window.webkit.messageHandlers.jyr.postMessage({cmd: 'terminal_write', args: JSON.stringify({id, data})});"
    "(async () => {"
    "  for (let i = 0; i < n; i++) {"
    "    if (i % 64 === 63) await new Promise(r => { waiting = r; send('\\r'); });"
    "    const t0 = performance.now();"
    "    await new Promise(r => { waiting = r; send('k'); });"
    "    out.push(performance.now() - t0);"
    "  }"
    "  window.__jyrChannel = chan; done(out);"
    "})();";

}  // namespace

int main() {
  // Only the presence of the variable counts, not its value.
  const bool full = std::getenv("JYR_BENCH_FULL") != nullptr;
  const std::string peers = jyr_test::peers_dir();
  ::setenv("JYR_PEERS_DIR", peers.c_str(), 1);
  std::vector<std::string> started;
  for (const char* peer : {"sshd", "keyring"}) {
    // An existing .env file is taken to mean that the peer is running. Only peers started here go
    // into started, so stop_peers leaves the others alone.
    if (fs::exists(peers + "/" + peer + ".env")) continue;
    if (sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers start " + peer + " >/dev/null") != 0) {
      std::fprintf(stderr, "cannot start the %s peer\n", peer);
      return 1;
    }
    started.emplace_back(peer);
  }
  auto stop_peers = [&] {
    for (const auto& p : started) sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers stop " + p + " >/dev/null");
  };
  // Read after the loop above, because for a peer that was just started the file did not exist
  // before.
  auto sshd = jyr_test::read_env_file(peers + "/sshd.env");
  auto keyring = jyr_test::read_env_file(peers + "/keyring.env");
  int rc = 0;
  const int keys = full ? 2000 : 200;
  const std::uint64_t size = full ? 200'000'000ull : 16'000'000ull;
  std::printf("terminal benchmark: %s; sshd on loopback\n", full ? "full size" : "short");

  std::string error;
  auto program = program_round_trips(keys, error);
  // A failure here sets the exit code but does not end the run; the window is still opened and its
  // keystrokes are still measured.
  if (program.empty()) {
    std::fprintf(stderr, "keystrokes at the program's edge: %s\n", error.c_str());
    rc = 1;
  } else {
    std::printf("keystroke round trip, terminal_write to the channel message (%d keys): median %.2f ms, p99 %.2f ms\n", keys,
                percentile(program, 0.5) / 1000, percentile(program, 0.99) / 1000);
  }

  // The file the shell prints: lines of text, as a log or a listing is.
  const std::string file = sshd["SSHD_ROOT"] + "/terminal-bench.txt";
  // Three random bytes become four base64 characters, so size * 3 / 4 + 1024 bytes are enough for
  // the last head to cut the file to exactly size. For 16,000,000 that is 12,001,024 random bytes.
  // Lines are 100 bytes with their newline. The file is made readable for the login user, and the
  // closing cat reads it once so that neither timed reader is the first to do so.
  sh("head -c " + std::to_string(size * 3 / 4 + 1024) + " /dev/urandom | base64 -w 99 | head -c " + std::to_string(size) + " > " + file +
     "; chmod 644 " + file + "; cat " + file + " > /dev/null");
  // -tt forces a pseudo-terminal even though ssh is not started from one here, so the remote side
  // does the same terminal work as for the window. Ignoring the user's configuration and BatchMode
  // keep local settings and prompts out of the timed run.
  const std::string ssh = "ssh -tt -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
                          "-c aes256-gcm@openssh.com -i " + sshd["SSHD_KEY"] + " -p " + sshd["SSHD_PORT"] + " " +
                          sshd["SSHD_USER"] + "@127.0.0.1 cat " + file + " > /dev/null";

  // Declared before the window so that, on leaving main, it is destroyed after the program that
  // uses it as its home.
  jyr_test::TempDir home{"jyr-terminal-bench"};
  Window w = open_window(sshd, keyring["DBUS_SESSION_BUS_ADDRESS"], home.path());
  if (!w.error.empty()) {
    std::fprintf(stderr, "the window: %s\n", w.error.c_str());
    rc = 1;
  } else {
    auto& s = w.app->session();
    // Keystrokes in the window: a terminal of the benchmark's own on the only saved site, opened
    // from the page with a channel that takes each message at once, typed into by the page's own
    // calls.
    auto listed = s.execute_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.jyr.postMessage({cmd: 'list_profiles', args: '{}'}).then(t => done(JSON.parse(t).value[0].id));");
    std::vector<double> window_ms;
    // If listing, opening or typing fails, window_ms stays empty, and the single check further
    // down turns that into the exit code.
    if (listed && listed->is_string()) {
      // The page's channel function is wrapped: messages for channel 900002 are gathered as text,
      // and those for other channels go on to the previous function. The text is needed only for
      // the wait that follows, which makes sure cat is reading before the keys are timed.
      auto t = s.execute_async(
          "const [pid, done] = arguments; const ch = 900002; const prev = window.__jyrChannel;"
          "window.__benchText = '';"
          "window.__jyrChannel = (id, data) => { if (id !== ch) return prev(id, data); window.__benchText += atob(data); return true; };"
          "window.webkit.messageHandlers.jyr.postMessage({cmd: 'terminal_open', args: JSON.stringify({profileId: pid, cols: 80, rows: 24, output: '__CHANNEL__:' + ch})})"
          ".then(t => { window.__benchTerminal = JSON.parse(t).value; done(window.__benchTerminal); });",
          Json::array({listed->get<std::string>()}));
      if (t && t->is_string()) {
        (void)s.execute("window.webkit.messageHandlers.jyr.postMessage({cmd: 'terminal_write', args: JSON.stringify({id: window.__benchTerminal, data: 'cat >/dev/null\\r'})}); return true;");
        (void)s.wait_until("return window.__benchText.includes('cat >/dev/null\\r\\n');");
        // WebDriver appends its completion callback after the given arguments, so the script
        // receives the key count and then done. It sets its waiting callback before each send, so
        // an echo cannot arrive unnoticed, and it answers with one duration in milliseconds per
        // key.
        auto r = s.call("POST", "/execute/async", Json{{"script", kKeystrokes}, {"args", Json::array({keys})}});
        if (r && r->is_array()) {
          for (const auto& v : *r) window_ms.push_back(v.get<double>());
        } else {
          std::fprintf(stderr, "keystrokes in the window: %s\n", r ? r->dump().c_str() : r.error().c_str());
        }
        // Closed, and its event heard, before the next measurement listens for events.
        (void)s.execute_async(
            "const done = arguments[0]; const ev = window.__jyrEvent; const id = window.__benchTerminal;"
            "window.__jyrEvent = (name, p) => { if (name === 'terminal-closed' && p.id === id) { window.__jyrEvent = ev; done(true); } return ev(name, p); };"
            "window.webkit.messageHandlers.jyr.postMessage({cmd: 'terminal_close', args: JSON.stringify({id})});");
      }
    }
    if (window_ms.empty()) {
      std::fprintf(stderr, "keystrokes in the window did not run\n");
      rc = 1;
    } else {
      // With whole-millisecond readings such as 2, 2, 3, 3, 3 the median can only be 3, while the
      // mean, 2.6, still shows the fraction.
      double sum = 0;
      for (double v : window_ms) sum += v;
      std::printf("keystroke round trip in the window, page call to page channel (%d keys): median %.2f ms, p99 %.2f ms, "
                  "mean %.2f ms\n",
                  keys, percentile(window_ms, 0.5), percentile(window_ms, 0.99), sum / static_cast<double>(window_ms.size()));
    }

    // The same output into a page sink that takes each message at once: the channel alone.
    {
      // The shell's own exit ends this measurement: the terminal-closed event puts the page's
      // functions back, sets id to 'done', which stops the frame loop, and hands over the totals.
      // Time runs from the first to the last message on the channel, the shell's prompt included.
      // stty -echo switches off the echo before cat starts.
      auto r = s.execute_async(
          "const [pid, file, done] = arguments; const ch = 900003; const prev = window.__jyrChannel;"
          "let bytes = 0, first = null, last = null, id = null, prevT = null, worst = 0;"
          "const frame = (t) => { if (prevT !== null) worst = Math.max(worst, t - prevT); prevT = t; if (id !== 'done') requestAnimationFrame(frame); };"
          "requestAnimationFrame(frame);"
          "window.__jyrChannel = (cid, data) => { if (cid !== ch) return prev(cid, data);"
          "  const now = performance.now(); if (first === null) first = now; last = now; bytes += atob(data).length; return true; };"
          "const ev = window.__jyrEvent;"
          "window.__jyrEvent = (name, p) => { if (name === 'terminal-closed' && p.id === id) { id = 'done'; window.__jyrEvent = ev; window.__jyrChannel = prev;"
          "  done({bytes, ms: last - first, worst}); } return ev(name, p); };"
          "const call = (cmd, args) => window.webkit.messageHandlers.jyr.postMessage({cmd, args: JSON.stringify(args)}).then(t => JSON.parse(t).value);"
          "call('terminal_open', {profileId: pid, cols: 80, rows: 24, output: '__CHANNEL__:' + ch}).then(t => { id = t;"
          "  return call('terminal_write', {id: t, data: 'stty -echo; cat ' + file + '; exit\\r'}); });",
          Json::array({listed && listed->is_string() ? listed->get<std::string>() : "", file}));
      if (r && r->is_object()) {
        // The byte count is what the page received after base64 decoding, not the size of the
        // file, and a MB is 1,000,000 bytes.
        const double mb = (*r)["bytes"].get<double>() / 1e6, secs = (*r)["ms"].get<double>() / 1000;
        std::printf("the channel alone, into a page sink that takes each message at once: %.0f MB in %.2f s (%.1f MB/s), "
                    "longest frame %.1f ms\n", mb, secs, mb / secs, (*r)["worst"].get<double>());
      } else {
        std::fprintf(stderr, "the channel alone did not finish: %s\n", r ? r->dump().c_str() : r.error().c_str());
        rc = 1;
      }
    }

    // cat of the file in the Terminal view, one new terminal a round, against ssh -tt in the same
    // round: the medians.
    const int rounds = full ? 3 : 1;
    std::vector<double> ours, theirs, worst, p99;
    int over100 = 0;
    // rc is also set by the earlier measurements, so a failure in any of them skips the rounds
    // altogether.
    for (int round = 0; round < rounds && rc == 0; ++round) {
      auto t0 = Clock::now();
      // This time covers the whole ssh process, connection and login included. The window's time
      // runs from the first larger output message to the last one the widget has taken.
      if (sh(ssh) != 0) {
        std::fprintf(stderr, "ssh -tt cat failed\n");
        rc = 1;
        break;
      }
      theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      // The first round uses the terminal that open_window left at its prompt. That shell ends
      // with the exit typed below, so each later round needs a new one.
      if (round > 0) {
        auto fresh = s.wait_until(
            "const b = [...document.querySelectorAll('.terminal-tools button')].find(b => b.textContent.includes('New terminal') && !b.disabled);"
            "if (!b) return false; b.click(); return true;");
        // If the button could not be clicked, its error is passed on as prompt, so one check
        // reports both cases.
        auto prompt = fresh ? s.wait_until("const v = document.querySelector('.terminal-view:not([hidden])');"
                                           "return !!v && !!v.querySelector('.dot.connected') && v.querySelector('.xterm-rows').textContent.includes('$');",
                                           std::chrono::seconds(60))
                            : fresh;
        if (!prompt) {
          std::fprintf(stderr, "no new terminal: %s\n", prompt.error().c_str());
          rc = 1;
          break;
        }
      }
      // The exit makes the shell end after cat, which raises the terminal-closed event that marks
      // the end of the output.
      const std::string line = "cat " + file + "; exit";
      // The line is typed without Enter and must be visible up to its end before counting starts;
      // otherwise late echoes of the typing would be counted as output.
      bool typed = type_line(s, line, false) &&
                   s.wait_until("return (document.querySelector('.terminal-view:not([hidden]) .xterm-rows')?.textContent ?? '').includes('; exit');")
                       .has_value();
      // kArm replaces the counters on each round but wraps the page's functions only once; the
      // wrappers look up window.__bench at every call and so fill the new counters. Bytes are
      // worked out from the base64 length less its padding: "YQ==" gives 4 * 3 / 4 - 2 = 1. The
      // clock starts at the first message longer than 64 base64 characters, so the short echo of
      // Enter does not start it.
      typed = typed && s.execute(kArm).has_value() && type_line(s, "", true);
      // The closed event alone is not enough, since the widget may still be working through data
      // it was given. pending falls to 0 once every promise returned for a message has resolved.
      auto done = typed ? s.wait_until("const b = window.__bench; return b.closed && b.pending === 0 && b.last !== null;",
                                       std::chrono::seconds(full ? 600 : 120))
                        : jyr_test::Expected<Json>(tl::unexpected(std::string("typing failed")));
      // Clearing on stops both the byte count and the frame loop. The frames are sorted from a
      // copy; with 500 of them, p99 is the one at index 494.
      auto result = s.execute(
          "const b = window.__bench; b.on = false; const f = b.frames.slice().sort((x, y) => x - y);"
          "return {bytes: b.bytes, ms: b.last - b.first, frames: f.length, worst: f.length ? f[f.length - 1] : 0,"
          " p99: f.length ? f[Math.floor(0.99 * (f.length - 1))] : 0, over100: f.filter(x => x > 100).length};");
      // The count may exceed size, because a terminal normally sends each newline as CR LF:
      // 160,000 lines turn 16,000,000 bytes into 16,160,000. Fewer bytes than size means that
      // output is missing.
      if (!done || !result || !result->is_object() || (*result)["bytes"].get<double>() < static_cast<double>(size)) {
        std::fprintf(stderr, "cat in the window did not finish: %s\n", done ? (result ? result->dump().c_str() : "no result") : done.error().c_str());
        rc = 1;
        break;
      }
      ours.push_back((*result)["ms"].get<double>() / 1000);
      worst.push_back((*result)["worst"].get<double>());
      p99.push_back((*result)["p99"].get<double>());
      // Long frames are summed over the rounds, whereas the other figures are kept per round for a
      // median.
      over100 += (*result)["over100"].get<int>();
    }
    if (!ours.empty()) {
      // Both speeds use the size of the file, not the bytes received, so their ratio is simply t /
      // o: 0.6 s for ssh against 0.8 s in the window prints 0.75.
      const double mb = static_cast<double>(size) / 1e6, o = percentile(ours, 0.5), t = percentile(theirs, 0.5);
      std::printf("cat of %.0f MB, medians of %zu round(s): in the window %.2f s (%.1f MB/s), "
                  "ssh -tt cat > /dev/null %.2f s (%.1f MB/s): %.2f of its speed\n",
                  mb, ours.size(), o, mb / o, t, mb / t, t / o);
      std::printf("frames while it ran (from its first byte to the widget's last): longest %.1f ms, p99 %.1f ms (medians "
                  "of the rounds); %d frame(s) longer than 100 ms in all\n",
                  percentile(worst, 0.5), percentile(p99, 0.5), over100);
    }
  }
  // The program is closed first, while the server and keyring it is connected to still run; the
  // file and the peers go after it.
  w.app.reset();
  fs::remove(file);
  stop_peers();
  // Nonzero if any measurement failed, even when the others printed their results.
  return rc;
}
