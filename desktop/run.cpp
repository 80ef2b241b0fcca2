// The desktop program's start: logging, the GTK host with the embedded page, the commands, the
// setup sequence, the main window, then the event loop on the main thread.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/version.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/platform/assets.hpp"
#include "desktop/platform/gtk/gtk_host.hpp"
#include "desktop/updates/updates.hpp"

namespace jyr_transfer_lib {

namespace {

constexpr const char* kTarget = "jyr_transfer_lib";

// The main window of the program.
platform::WindowOptions main_window() {
  platform::WindowOptions w;
  w.label = "main";
  w.title = jyr_core::kProductName;
  w.width = 1280;
  w.height = 820;
  w.min_width = 900;
  w.min_height = 600;
  w.page = "index.html";
  return w;
}

// The test build's narrowed program: the commands JYR_TEST_WITHOUT_COMMANDS names go.
void leave_out_test_commands(commands::Registry& registry) {
  const char* v = std::getenv("JYR_TEST_WITHOUT_COMMANDS");
  if (!v) return;
  std::string_view rest = v;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    if (!name.empty() && !registry.remove(name)) JYR_WARN(kTarget, "a test build: {} is no command of this program", name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

}  // namespace

// A page's call goes to the dispatcher with its argument text as it came; the dispatcher reads it
// with the strict reader.
void invoke_from_page(AppHandle& app, platform::CommandCall call) {
  commands::Invocation inv;
  inv.name = std::move(call.name);
  inv.args = std::move(call.args_text);
  inv.reply = std::move(call.reply);
  inv.window = std::move(call.window);
  inv.page = call.page;
  app.invoke(std::move(inv));
}

int run(int argc, char** argv, const RunOptions& run_options) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation") {
      automation = true;
    } else if (a == "--version") {
      std::printf("%s %s\n", jyr_core::kProductName, jyr_core::kVersion);
      return 0;
    }
  }
  auto logs = install_logging();
  // After a restart by exec, the helpers of the program this process was are still its children.
  updates::reap_children_of_earlier_program();
  platform::GtkHostOptions options;
  options.assets = platform::ui_assets();
  options.automation = automation;
  auto host = platform::GtkHost::open(options);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().c_str());
    return 1;
  }
  auto& h = **host;
  AppHandle app(h, logs);
  // The managed states of the program.
  auto data_dir = h.app_data_dir();
  auto updater = std::make_shared<updates::desktop::Updates>(
      updates::build_config(data_dir ? *data_dir : std::filesystem::path(), run_options.test_update_values));
  updater->argv.assign(argv, argv + argc);
  app.managed().manage(updater);
  register_commands(app);
  if (run_options.test_command_list) leave_out_test_commands(app.registry());
  h.set_registered_commands(app.registry().names());
  h.set_command_handler([&app](platform::CommandCall call) { invoke_from_page(app, std::move(call)); });
  if (auto r = setup_app(app); !r) {
    report_startup_failure(r.error());
    return 1;
  }
  if (auto r = h.create_window(main_window()); !r) {
    report_startup_failure(r.error());
    return 1;
  }
  if (automation) JYR_INFO(kTarget, "automation mode: WebDriver sessions are allowed");
  int code = h.run_loop();
  // At exit: a downloaded update that is still pending is installed; update_restart starts it.
  updates::at_exit(app);
  return code;
}

}  // namespace jyr_transfer_lib
