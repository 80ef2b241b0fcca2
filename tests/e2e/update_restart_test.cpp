// Self-update of the real program under Xvfb and WebKitWebDriver. The test build of jyr-transfer,
// installed in a folder of the test, finds a release signed by a key of the test (Debian's
// minisign) on a local HTTPS server with the test CA, installs it by swapping its install folder
// and, asked to restart, stops its transfers and execs the new installation in its own process.
// The shipped program ignores the variables that point a test build elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/support/http_server.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::DrivenApp;
using jyr_test::Json;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The process whose program is that file, if one runs.
std::optional<pid_t> process_of(const fs::path& exe) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) return pid_t(std::stoi(name));
  }
  return std::nullopt;
}

// The file a process runs, as its /proc entry names it (" (deleted)" once that file is gone).
std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

std::uint64_t inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

std::string environment_value(pid_t pid, const std::string& name) {
  std::string all = jyr_test::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    std::string entry = all.substr(at, end - at);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// Polls `done` up to the limit; whether it came true.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A command through the page's bridge; the reply object {ok, value} or {ok: false, error}.
Json reply_of(jyr_test::WebDriverSession& s, const std::string& name, const Json& args = Json::object()) {
  auto r = s.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.jyr.postMessage({cmd: arguments[0], args: arguments[1]})"
      ".then(t => done(t), e => done(JSON.stringify({ok: false, error: String(e)})));",
      Json::array({name, args.dump()}));
  if (!r || !r->is_string()) return Json{{"ok", false}, {"error", r ? r->dump() : r.error()}};
  return Json::parse(r->get<std::string>());
}

// An installation of the program in a folder of the test, the next release of it signed by the
// test's key on a local HTTPS server, and the environment that points a test build at both.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = jyr_test::peer_env("ca");
    ASSERT_TRUE(ca) << ca.error();
    ca_file = ca->at("CA_FILE");
    auto s = jyr_test::HttpsServer::start(ca->at("SERVER_CERT"), ca->at("SERVER_KEY"));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    fs::path pub = dir / "maker.pub", sec = dir / "maker.key";
    ASSERT_EQ(sh("minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec)), 0);
    ASSERT_EQ(sh("(base64 -w0 " + quoted(pub) + " > " + quoted(dir / "maker.b64") + ")"), 0);
    embedded_key = jyr_test::read_file(dir / "maker.b64");

    // The installed program and the release: the test build without its debugging sections.
    fs::path program = fs::path(JYR_BINARY_DIR) / "bin" / "jyr-transfer-test-build";
    for (const fs::path& top : {install, dir / "release"}) {
      fs::create_directories(top / "bin");
      jyr_test::write_file(top / ".jyr-install", "");
      ASSERT_EQ(sh("strip --strip-debug -o " + quoted(top / "bin" / "jyr-transfer") + " " + quoted(program)), 0);
    }
    jyr_test::write_file(dir / "release" / "share" / "RELEASE", "0.3.8");
    fs::path archive = dir / "jyr-transfer-0.3.8.tar.gz";
    ASSERT_EQ(sh("tar -czf " + quoted(archive) + " -C " + quoted(dir / "release") + " ."), 0);
    fs::path sig = dir / "jyr-transfer-0.3.8.tar.gz.minisig";
    ASSERT_EQ(sh("minisign -S -s " + quoted(sec) + " -m " + quoted(archive) + " -x " + quoted(sig) +
                 " -t 'jyr-transfer test release'"),
              0);
    server->set("/dl/jyr-transfer-0.3.8.tar.gz", {.body = jyr_test::read_file(archive)});
    Json manifest = {{"version", "0.3.8"},
                     {"notes", "Faster listings."},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server->url("/dl/jyr-transfer-0.3.8.tar.gz")}, {"signature", jyr_test::read_file(sig)}}}}}};
    server->set("/updates/latest.json", {.body = manifest.dump(), .content_type = "application/json"});
  }

  DrivenApp::Options options(const std::string& binary) const {
    DrivenApp::Options o;
    o.binary = binary;
    o.env = {{"SSL_CERT_FILE", ca_file},
             {"JYR_TEST_UPDATE_ENDPOINT", server->url("/updates/latest.json")},
             {"JYR_TEST_UPDATE_PUBLIC_KEY", embedded_key},
             {"JYR_LOG", "info"}};
    return o;
  }

  jyr_test::TempDir dir{"jyr-release"};
  fs::path install = dir / "opt" / "jyr-transfer";
  std::string ca_file, embedded_key;
  std::unique_ptr<jyr_test::HttpsServer> server;
};

TEST_F(Release, AnInstalledUpdateRestartsTheProgramAsTheNewInstallationInTheSameProcess) {
  fs::path exe = install / "bin" / "jyr-transfer";
  auto app = DrivenApp::start(options(exe.string()));
  ASSERT_TRUE(app) << app.error();
  auto& s = (*app)->session();
  auto pid = process_of(exe);
  ASSERT_TRUE(pid) << "no process runs " << exe;

  Json installed = reply_of(s, "update_check_now");
  ASSERT_EQ(installed, (Json{{"ok", true}, {"value", {{"state", "installed"}, {"version", "0.3.8"}, {"notes", "Faster listings."}}}}))
      << (*app)->program_output();
  // The install folder is the release now; the running program's own file is gone with the old one.
  ASSERT_TRUE(fs::exists(install / "share" / "RELEASE"));
  const std::uint64_t fresh = inode(exe);
  EXPECT_NE(exe_of(*pid), exe.string());

  (void)reply_of(s, "update_restart");
  // The same process runs the new installation's program.
  ASSERT_TRUE(eventually([&] { return exe_of(*pid) == exe.string(); })) << exe_of(*pid) << "\n" << (*app)->program_output();
  EXPECT_EQ(inode("/proc/" + std::to_string(*pid) + "/exe"), fresh);
  // The old program stopped its transfers before it gave the process to the new one.
  auto log_file = (*app)->data_dir() / "logs" / "jyr-transfer.log";
  const std::string starting = "JYR Transfer 0.3.7 starting";
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = jyr_test::read_file(log_file);
    std::size_t first = log.find(starting);
    return first != std::string::npos && log.find(starting, first + 1) != std::string::npos;
  })) << log << "\n" << (*app)->program_output();
  std::size_t installed_at = log.find("update 0.3.8 installed");
  std::size_t stopped_at = log.find("the transfer engine is stopped");
  std::size_t again_at = log.find(starting, log.find(starting) + 1);
  ASSERT_NE(installed_at, std::string::npos) << log;
  ASSERT_NE(stopped_at, std::string::npos) << log;
  EXPECT_LT(installed_at, stopped_at) << log;
  EXPECT_LT(stopped_at, again_at) << log;

  // The new program runs in automation mode again (its arguments came along) and answers the
  // page's app_info; a driver attaches to it through its inspector address.
  std::string inspector = environment_value(*pid, "WEBKIT_INSPECTOR_SERVER");
  ASSERT_FALSE(inspector.empty());
  auto driver = jyr_test::WebDriverServer::start({}, (dir / "driver2.log").string(), inspector);
  ASSERT_TRUE(driver) << driver.error();
  std::unique_ptr<jyr_test::WebDriverSession> again;
  ASSERT_TRUE(eventually([&] {
    auto a = jyr_test::WebDriverSession::attach(**driver);
    if (a) again = std::move(*a);
    return again != nullptr;
  })) << jyr_test::read_file(dir / "driver2.log");
  auto ready = again->wait_until("return document.readyState === 'complete';");
  ASSERT_TRUE(ready) << ready.error();
  Json info = reply_of(*again, "app_info");
  EXPECT_EQ(info["ok"], true) << info;
  EXPECT_EQ(info["value"]["version"], "0.3.7");
  EXPECT_EQ(info["value"]["data_dir"], (*app)->data_dir().string());
  EXPECT_EQ(exe_of(*pid), exe.string());  // still the same process
  // Nothing was left half done: no second folder beside the installation.
  for (const auto& e : fs::directory_iterator(install.parent_path()))
    EXPECT_EQ(e.path().filename(), "jyr-transfer") << "left behind: " << e.path();
  std::string out = (*app)->program_output();
  EXPECT_EQ(out.find("could not start again"), std::string::npos) << out;
}

}  // namespace

namespace {

// A stand-in for an HTTPS proxy: it notes the CONNECT request that names the host a program
// wants and refuses it, so that no request leaves this computer.
struct RefusingProxy {
  jyr_test::HttpServer server{[](const jyr_test::HttpExchange&) { return jyr_test::HttpReply::empty(403); }};
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(Release, OnlyTheTestBuildTakesTheUpdateAddressAndKeyFromTheEnvironment) {
  struct Case {
    std::string binary;
    bool takes_them;
  };
  const Case cases[] = {
      {jyr_test::jyr_transfer_path(), false},
      {(install / "bin" / "jyr-transfer").string(), true},  // the installed test build
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    RefusingProxy proxy;
    int asked_before = server->requests("/updates/latest.json");
    auto o = options(c.binary);
    // Whatever is not on this computer goes to the proxy, which only notes the host.
    o.env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.server.port());
    o.env["no_proxy"] = "localhost,127.0.0.1";
    auto app = DrivenApp::start(o);
    ASSERT_TRUE(app) << app.error();
    Json r = reply_of((*app)->session(), "update_check_now");
    ASSERT_EQ(r["ok"], true) << r;
    if (c.takes_them) {
      // The test's server and key: the release is found and its signature holds.
      EXPECT_EQ(r["value"]["state"], "installed") << r;
      EXPECT_EQ(server->requests("/updates/latest.json"), asked_before + 1);
      EXPECT_TRUE(proxy.asked().empty());
    } else {
      // The build's own address, whatever the environment says; the test's server hears nothing.
      EXPECT_EQ(r["value"]["state"], "failed") << r;
      EXPECT_EQ(server->requests("/updates/latest.json"), asked_before);
      EXPECT_EQ(proxy.asked(), std::vector<std::string>{"CONNECT updates.jyr-transfer.app:443"});
      EXPECT_EQ((*app)->program_output().find("JYR_TEST_UPDATE"), std::string::npos);
    }
  }
}

}  // namespace
