// jyr-call: runs the program's real start-up sequence on a given data folder without a window,
// and calls commands through the real dispatcher.
//
//   jyr-call --data-dir DIR [--auth-answer JSON] [--wait-idle] CMD [JSON-ARGS]
//       prints the reply as JSON and exits 0, or prints the error JSON and exits 1
//   jyr-call --data-dir DIR [--auth-answer JSON] [--wait-idle] --script FILE
//
// --wait-idle waits, after the calls, until no transfer job is unfinished (queued, running or
// waiting for a retry). --local-sites makes every site a folder tree on this computer's disk (the
// stand-in connector of the tests); JYR_TEST_UPLOAD_FAULTS / JYR_TEST_DOWNLOAD_FAULTS inject
// failures into it (see tests/support/local_sites.hpp).
//       reads one {"cmd":...,"args":...} object per line and prints every reply and every event
//       as one JSON line each, in order; a line that is no such object is answered with
//       {"line":N,"ok":false,"error":...}, the script goes on, and the exit status is 2.
//       FILE "-" reads standard input as lines arrive: each reply (with the events before it) is
//       printed as soon as it is ready, so a driver can use one reply (a session id) in a later
//       request of the same run.
//
// Login prompts are answered with --auth-answer (a JSON array of texts) or refused; the harness
// never waits for a person.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/log/store.hpp"
#include "core/runtime/sleep.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/platform/headless_host.hpp"
#include "desktop/shell/prompter.hpp"
#include "desktop/state.hpp"
#include "tests/support/local_sites.hpp"

namespace {

using jyr_core::Json;
using namespace jyr_transfer_lib;

std::mutex out_mu;

void print_line(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Waits for the one answer of a call.
class WaitReply : public commands::Reply {
 public:
  void resolve(std::string text) override { set(true, std::move(text)); }
  void reject(std::string text) override { set(false, std::move(text)); }

  std::pair<bool, std::string> wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return {ok_, text_};
  }

 private:
  void set(bool ok, std::string text) {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    ok_ = ok;
    text_ = std::move(text);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string text_;
};

// The argument text goes to the dispatcher as it came, as the page's does.
std::pair<bool, std::string> call(AppHandle& app, const std::string& name, std::string args) {
  auto reply = std::make_shared<WaitReply>();
  commands::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.reply = reply;
  app.invoke(std::move(inv));
  return reply->wait();
}

int usage() {
  std::fprintf(stderr,
               "usage: jyr-call --data-dir DIR [--auth-answer JSON] [--wait-idle] [--local-sites] CMD [JSON-ARGS]\n"
               "       jyr-call --data-dir DIR [--auth-answer JSON] [--wait-idle] [--local-sites] --script FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir, script, cmd, args_text;
  std::optional<Json> auth_answer;
  bool wait_idle = false;
  bool local_sites = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--data-dir") {
      data_dir = value();
      if (!data_dir) return usage();
    } else if (a == "--script") {
      script = value();
      if (!script) return usage();
    } else if (a == "--auth-answer") {
      auto v = value();
      if (!v) return usage();
      try {
        auth_answer = Json::parse(*v);
      } catch (const std::exception&) {
        std::fprintf(stderr, "jyr-call: --auth-answer is not JSON\n");
        return 2;
      }
    } else if (a == "--wait-idle") {
      wait_idle = true;
    } else if (a == "--local-sites") {
      local_sites = true;
    } else if (!cmd && !script) {
      cmd = a;
    } else if (cmd && !args_text) {
      args_text = a;
    } else {
      return usage();
    }
  }
  if (!data_dir || (!cmd && !script) || (cmd && script)) return usage();

  auto logs = install_logging();
  platform::HeadlessHost host{std::filesystem::path(*data_dir)};
  AppHandle app(host, logs);
  const bool print_events = script.has_value();
  host.set_sink([&](std::string_view event, const Json& payload) {
    if (print_events) {
      // Log events wait in their batch; what was logged before this event comes out before it.
      if (event != "log")
        if (auto f = app.log_forwarder()) f->flush();
      Json line = Json::object();
      line["event"] = std::string(event);
      line["payload"] = payload;
      print_line(dump(line));
    }
    if (event == "auth-prompt") {
      // Answer at once: with the scripted answer, or refuse.
      std::optional<std::vector<std::string>> answers;
      if (auth_answer && auth_answer->is_array()) {
        answers.emplace();
        for (const auto& s : *auth_answer) answers->push_back(s.is_string() ? s.get<std::string>() : s.dump());
      }
      if (auto pending = app.prompts()) prompter::answer(*pending, payload.value("id", ""), std::move(answers));
    }
  });
  if (local_sites) {
    auto connector = std::make_shared<jyr_test::LocalSiteConnector>();
    connector->faults_from_env();
    app.set_site_connector(connector);
  }
  register_commands(app);
  if (auto r = setup_app(app); !r) {
    report_startup_failure(r.error());
    return 1;
  }

  int rc = 0;
  if (cmd) {
    auto [ok, text] = call(app, *cmd, args_text.value_or("{}"));
    print_line(text);
    rc = ok ? 0 : 1;
  } else {
    std::ifstream file;
    if (*script != "-") {
      file.open(*script);
      if (!file) {
        std::fprintf(stderr, "jyr-call: cannot read %s\n", script->c_str());
        return 2;
      }
    }
    std::istream& in = *script == "-" ? std::cin : file;
    std::string line;
    std::size_t number = 0;
    auto refuse = [&](std::string why) {
      Json out = Json::object();
      out["line"] = number;
      out["ok"] = false;
      out["error"] = std::move(why);
      print_line(dump(out));
      rc = 2;
    };
    while (std::getline(in, line)) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // The line is split into its members without building its values: "args" goes on as text.
      auto members = jyr_core::json::object_members(line);
      if (!members) {
        auto whole = jyr_core::json::decode_document(line);
        refuse(whole ? "not an object" : "not JSON");
        continue;
      }
      std::optional<std::string> name;
      std::string cargs = "{}";
      for (const auto& [key, value] : *members) {
        if (key == "cmd") {
          auto text = jyr_core::json::decode<std::string>(value);
          name = text ? std::optional(*text) : std::nullopt;
        } else if (key == "args") {
          cargs = std::string(value);
        }
      }
      if (!name) {
        refuse("\"cmd\" must be a text");
        continue;
      }
      auto [ok, text] = call(app, *name, std::move(cargs));
      if (auto f = app.log_forwarder()) f->flush();
      Json out = Json::object();
      out["cmd"] = *name;
      out["ok"] = ok;
      out[ok ? "result" : "error"] = Json::parse(text);
      print_line(dump(out));
    }
  }
  if (wait_idle) {
    if (auto state = app.state(); state && state->engine) {
      jyr_core::runtime::CancelToken never;
      for (;;) {
        auto idle = state->engine->is_idle();
        if (!idle || *idle) break;
        jyr_core::runtime::sleep_for(never, std::chrono::milliseconds(20));
      }
    }
  }
  if (auto f = app.log_forwarder()) f->flush();
  return rc;
}
