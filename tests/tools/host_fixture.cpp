// jyr-host-fixture: the desktop host with the fixture page of the tests and a handful of test
// commands of its own, so the window's traffic (events from other threads, byte channels, a
// second window, held-back close requests, dialogs, asynchronous schemes) can be driven from an
// end-to-end test. It is never installed.
//
//   commands: app_info, emit {event, payload}, channel {id, chunks}, open_window {label},
//             hold_close {hold}, close_window {label}, open_dialog, open_url {url},
//             notify {title, body}, slow, fail
//   events it sends: "close-requested" {label}, "window-destroyed" {label}
//   scheme: jyrmedia://x/NAME answers tests/fixtures/media/NAME from another thread
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/platform/assets.hpp"
#include "desktop/platform/gtk/gtk_host.hpp"

namespace jyr_transfer_lib::platform {
std::span<const Asset> fixture_page_assets();
}

namespace {

using jyr_core::Json;
using namespace jyr_transfer_lib::platform;

std::string text(const Json& j) { return j.dump(); }

// Resolves with null, or rejects with the error's text.
void settle(jyr_transfer_lib::commands::Reply& reply, const jyr_core::Result<void>& r) {
  if (r) {
    reply.resolve("null");
  } else {
    reply.reject(text(Json(r.error().display())));
  }
}

}  // namespace

int main(int argc, char** argv) {
  GtkHostOptions options;
  options.assets = fixture_page_assets();
  for (int i = 1; i < argc; ++i) options.automation |= std::string_view(argv[i]) == "--automation";
  auto opened = GtkHost::open(options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  GtkHost& host = **opened;
  auto hold = std::make_shared<std::atomic<bool>>(false);
  host.set_registered_commands({"app_info", "emit", "channel", "open_window", "hold_close", "close_window",
                                "open_dialog", "open_url", "notify", "slow", "fail"});
  host.set_window_events(WindowEvents{
      [&host, hold](const std::string& label) {
        host.emit("close-requested", Json{{"label", label}});
        return !hold->load();
      },
      [&host](const std::string& label) { host.emit("window-destroyed", Json{{"label", label}}); }});
  // The media scheme, answered later from another thread: tests/fixtures/media/NAME, else 404.
  host.register_scheme("jyrmedia", [](const SchemeRequest& req, std::shared_ptr<SchemeResponder> r) {
    std::thread([path = req.path, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream f(std::string(JYR_SOURCE_DIR) + "/tests/fixtures/media/" +
                          std::filesystem::path(path).filename().string(),
                      std::ios::binary);
      if (!f) {
        r->respond(SchemeResponse{404, "text/plain", {}, {}});
        return;
      }
      std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      r->respond(SchemeResponse{200, "image/png", {}, std::move(body)});
    }).detach();
  });
  host.set_command_handler([&host, hold](CommandCall call) {
    Json args = Json::parse(call.args_text);
    auto reply = call.reply;
    const std::string& n = call.name;
    if (n == "app_info") {
      reply->resolve(text(Json{{"version", "0.3.7"}, {"platform", "linux"}}));
    } else if (n == "emit") {
      std::thread([&host, args, reply] {
        host.emit(args["event"].get<std::string>(), args["payload"]);
        reply->resolve("null");
      }).detach();
    } else if (n == "channel") {
      std::thread([&host, args, reply] {
        auto id = args["id"].get<std::uint64_t>();
        for (const auto& c : args["chunks"]) {
          auto s = c.get<std::string>();
          host.channel_send(id, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        }
        host.channel_end(id);
        reply->resolve("null");
      }).detach();
    } else if (n == "open_window") {
      std::thread([&host, args, reply] {
        settle(*reply, host.create_window(WindowOptions{args["label"].get<std::string>(), "Second", 640, 480, 300, 200}));
      }).detach();
    } else if (n == "hold_close") {
      hold->store(args["hold"].get<bool>());
      reply->resolve("null");
    } else if (n == "close_window") {
      std::thread([&host, args, reply] {
        reply->resolve(text(Json(host.close_window(args["label"].get<std::string>()))));
      }).detach();
    } else if (n == "open_dialog") {
      std::thread([&host, reply] {
        auto path = host.open_dialog(OpenDialogOptions{"Open", false, {}});
        reply->resolve(text(path ? Json(*path) : Json()));
      }).detach();
    } else if (n == "open_url") {
      std::thread([&host, args, reply] {
        settle(*reply, host.open_url(args["url"].get<std::string>()));
      }).detach();
    } else if (n == "notify") {
      std::thread([&host, args, reply] {
        host.notify(args["title"].get<std::string>(), args["body"].get<std::string>());
        reply->resolve("null");
      }).detach();
    } else if (n == "slow") {
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reply->resolve(text(Json("late")));
      }).detach();
    } else if (n == "fail") {
      reply->reject(text(jyr_core::serialize_command_error(
          jyr_core::CoreError::invalid("host is required").to_command_error())));
    } else {
      reply->reject(text(Json("Command " + n + " not found")));
    }
  });
  auto main_window = host.create_window(WindowOptions{"main", "JYR Transfer", 1024, 700, 400, 300});
  if (!main_window) return 1;
  return host.run_loop();
}
