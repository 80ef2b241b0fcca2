// The transfer queue, the conflict question and the history in the real window: jyr-transfer
// --automation under Xvfb and WebKitWebDriver, its own database, files on this computer and, for
// the site, the sshd peer (its folders are on this same disk). Screenshots in both themes go to
// build/artifacts/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/page_steps.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::DrivenApp;
using jyr_test::Json;
using jyr_test::Page;
using jyr_test::phone_screenshot;
using jyr_test::pose_as_phone;
using jyr_test::press;
using jyr_test::with_args;

using jyr_test::keys::kEscape;

void write_bytes(const fs::path& p, std::size_t size, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

// The program on the keyring's session bus, with the sshd peer saved as the site "Files server"
// (id "srv", its password in the keyring, its host keys trusted) and a folder of the site's user
// for the test's files.
struct QueueWindow {
  jyr_test::TempDir local{"jyr-queue-local"};
  fs::path remote;
  std::unique_ptr<DrivenApp> app;
  std::optional<Page> page;

  QueueWindow() {
    auto keyring = jyr_test::peer_env("keyring");
    auto sshd = jyr_test::peer_env("sshd");
    EXPECT_TRUE(keyring) << keyring.error();
    EXPECT_TRUE(sshd) << sshd.error();
    if (!keyring || !sshd) return;
    const auto& env = *sshd;
    remote = fs::path(env.at("SSHD_ROOT")) / ("queue-view-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(remote);
    fs::create_directories(remote);
    own_remote(env.at("SSHD_USER"));
    app = jyr_test::start_driven_app({{"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
    if (!app) return;
    page.emplace(Page{app->session()});
    const int port = std::stoi(env.at("SSHD_PORT"));
    Json profile = {{"id", "srv"},        {"name", "Files server"}, {"protocol", "sftp"},
                    {"host", "127.0.0.1"}, {"port", port},          {"username", env.at("SSHD_USER")},
                    {"auth", {{"type", "password"}}}};
    page->command("save_profile", {{"req",
                                    {{"profile", profile},
                                     {"secret", env.at("SSHD_PASSWORD")},
                                     {"remember", true},
                                     {"proxy_secret", nullptr},
                                     {"jump_secret", nullptr}}}});
    for (const auto& [alg, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"}, {"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}})
      page->command("trust_host_key", {{"host", "127.0.0.1"}, {"port", port}, {"algorithm", alg}, {"fingerprint", env.at(key)}});
    // The page learns of the new site as it does from the site manager.
    (void)app->session().execute("window.__jyrEvent('sites-changed', null); return true;");
  }
  ~QueueWindow() {
    app.reset();
    if (!remote.empty()) fs::remove_all(remote);
  }
  explicit operator bool() const { return page.has_value(); }

  // The site's user owns its folder and everything the test put there.
  void own_remote(const std::string& user) {
    EXPECT_EQ(std::system(("chown -R " + user + " '" + remote.string() + "'").c_str()), 0);
  }

  void settings(const Json& patch) {
    Json s = page->command("get_settings");
    for (const auto& [k, v] : patch.items()) s[k] = v;
    page->command("save_settings", {{"settings", s}});
  }

  Json queue(const std::vector<Json>& items) { return page->command("queue_add", {{"items", items}}); }

  static Json item(const std::string& direction, const fs::path& local, const fs::path& remote, bool dir = false) {
    return {{"profile_id", "srv"}, {"direction", direction}, {"local_path", local.string()}, {"remote_path", remote.string()}, {"is_dir", dir}};
  }

  // The jobs of a folder job, from the program itself.
  std::vector<Json> children(const std::string& parent) {
    std::vector<Json> out;
    for (const auto& j : page->command("queue_list"))
      if (j["parent_id"] == parent) out.push_back(j);
    return out;
  }

  // Waits until the row of a job shows a state.
  std::string wait_row_state(const std::string& id, const std::string& state, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto r = page->s.wait_until(with_args("return document.querySelector(`.q-row[data-job-id=\"${a[0]}\"]`)?.dataset.state === a[1];", {id, state}),
                                limit);
    if (r) return "";
    auto now = page->s.execute(with_args("return document.querySelector(`.q-row[data-job-id=\"${a[0]}\"]`)?.dataset.state ?? 'no row';", {id}));
    return "row " + id + " is " + (now ? now->dump() : "?") + ", not " + state + "\n" + page->command("queue_list").dump();
  }

  std::string row(const std::string& id) const { return ".q-row[data-job-id=\"" + id + "\"]"; }

  std::string theme_shot(const std::string& name) {
    for (const std::string theme : {"light", "dark"}) {
      auto set = app->session().execute(with_args("document.documentElement.setAttribute('data-theme', a[0]); return true;", {theme}));
      if (!set) return set.error();
      if (auto e = page->screenshot(name + "_" + theme + ".png"); !e.empty()) return e;
    }
    auto back = app->session().execute("document.documentElement.setAttribute('data-theme', 'light'); return true;");
    return back ? "" : back.error();
  }
};

// Partial files below a folder, one path a line.
std::string part_files(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jyrpart") out += it->path().string() + "\n";
  return out;
}

// Whether `done` holds within a bounded number of looks (files the page cannot see).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The names of the queue's drawn rows, top to bottom.
std::string row_names(Page& page) {
  auto r = page.s.execute(
      "return [...document.querySelectorAll('.q-list .q-slot')]"
      ".sort((x, y) => new DOMMatrix(x.style.transform).f - new DOMMatrix(y.style.transform).f)"
      ".map(s => s.querySelector('.q-names .name').firstChild.textContent).join('|');");
  return r && r->is_string() ? r->get<std::string>() : "";
}

TEST(UiQueue, AFolderUploadShowsItsFilesProgressAndIsPausedResumedAndFinished) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  const fs::path src = w.local / "photos";
  for (int i = 0; i < 6; ++i) write_bytes(src / ("img" + std::to_string(i) + ".raw"), 192 * 1024, static_cast<char>('a' + i));
  write_bytes(src / "notes" / "list.txt", 300, 'n');
  // Slow enough to watch the files run, take the screenshots and pause them before they end
  // (about 36 s for the folder), then the limit goes and the rest arrives at once.
  w.settings({{"uploadLimitKbps", 32}});

  // The Transfers tab is the one shown at start.
  STEP(page.wait_text(".bottom-tabs [aria-selected=true]", "Transfers"));
  STEP(page.wait_text(".queue-panel", "Nothing is queued."));
  Json added = w.queue({QueueWindow::item("upload", src, w.remote / "photos", true)});
  ASSERT_EQ(added.size(), 1u);
  const std::string folder = added[0]["id"];

  // The folder's row counts its files once they are listed; opened, it shows each of them.
  STEP(page.wait_text(w.row(folder), "of 7 files"));
  STEP(page.wait_text(w.row(folder), "photos"));
  STEP(page.wait_text(w.row(folder), "Files server"));
  STEP(page.wait_text(w.row(folder), "Upload"));
  STEP(page.click(w.row(folder) + " button[aria-label='Show the files of photos']"));
  auto seven = page.s.wait_until("return document.querySelectorAll('.q-row.child').length === 7;");
  ASSERT_TRUE(seven) << seven.error();
  // A file on its way shows a share, the speed and the time left.
  auto moving = page.s.wait_until(
      "return [...document.querySelectorAll('.q-row.child[data-state=active]')].some(r =>"
      "  Number(r.querySelector('.q-bar')?.dataset.progress) > 0 && /\\/s · .*left/.test(r.querySelector('.q-rate').textContent));");
  ASSERT_TRUE(moving) << moving.error() << "\n" << page.command("queue_list").dump();
  STEP(w.theme_shot("queue_transfers"));
  // In the narrowest window the program allows, every row keeps its buttons inside the panel.
  ASSERT_TRUE(page.s.set_window_size(900, 700));
  auto fits = page.s.wait_until(
      "const list = document.querySelector('[data-queue-list]').getBoundingClientRect();"
      "const cells = [...document.querySelectorAll('.q-list .q-actions')];"
      "return window.innerWidth < 1000 && cells.length > 0 && cells.every(c => c.getBoundingClientRect().right <= list.right + 0.5);");
  EXPECT_TRUE(fits) << fits.error();
  STEP(page.screenshot("queue_transfers_narrow_light.png"));
  ASSERT_TRUE(page.s.set_window_size(1280, 820));

  // Pause stops every file of the folder that has not finished.
  STEP(page.click(w.row(folder) + " button[aria-label='Pause photos']"));
  STEP(w.wait_row_state(folder, "paused"));
  // The folder's row shows the pause as soon as it is asked for; a file that was running stops
  // once its copy has seen the pause, which on a busy machine comes a little later.
  const bool all_paused = eventually([&] {
    for (const auto& j : w.children(folder))
      if (j["state"] != "paused" && j["state"] != "completed") return false;
    return true;
  });
  EXPECT_TRUE(all_paused) << page.command("queue_list").dump();
  STEP(page.wait_text(w.row(folder) + " .q-state-text", "Paused"));
  STEP(page.present(w.row(folder) + " button[aria-label='Resume photos']"));

  // Resume lets them go on, and the whole folder arrives.
  w.settings({{"uploadLimitKbps", 0}});
  STEP(page.click(w.row(folder) + " button[aria-label='Resume photos']"));
  STEP(w.wait_row_state(folder, "completed"));
  STEP(page.wait_text(w.row(folder), "7 of 7 files"));
  STEP(page.wait_text(w.row(folder) + " .q-rate", "100 %"));
  for (int i = 0; i < 6; ++i) {
    auto name = "img" + std::to_string(i) + ".raw";
    EXPECT_EQ(jyr_test::read_file(w.remote / "photos" / name), jyr_test::read_file(src / name)) << name;
  }
  EXPECT_EQ(jyr_test::read_file(w.remote / "photos" / "notes" / "list.txt"), std::string(300, 'n'));
}

// The files of a folder job are listed in the order they were queued, which is the order the
// engine takes them in (the folder's own listing order), whatever order their events came in.
TEST(UiQueue, AFoldersFilesAreListedInTheOrderTheyWereQueued) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  const fs::path src = w.local / "batch";
  for (int i = 0; i < 40; ++i) write_bytes(src / (i % 2 ? "b" : "a") / fmt::format("part-{:02}.bin", (i * 17) % 40), 4096, 'p');
  // The engine announces a folder's files once it has listed the folder (or every 200), while the
  // scheduler may start them as soon as they are stored: their own events can come first, in the
  // order their workers run. Here the page gets the program's events in the worst such order: the
  // files' own events first (each file's in its order, the files last first), then the announcement.
  ASSERT_TRUE(page.s.execute(R"(
    const real = window.__jyrEvent;
    const held = [];
    window.__jyrEvent = (name, p) => (name === 'engine' && p && (p.type === 'jobs_added' || (p.type === 'job_updated' && p.job.parent_id)))
      ? held.push(p) : real(name, p);
    window.__releaseEngineEvents = () => {
      window.__jyrEvent = real;
      // Each file's own events stay in their order; the files come last first.
      const byJob = new Map();
      for (const p of held.filter((p) => p.type === 'job_updated')) byJob.set(p.job.id, [...(byJob.get(p.job.id) ?? []), p]);
      const updated = [...byJob.values()].reverse().flat();
      for (const p of [...updated, ...held.filter((p) => p.type === 'jobs_added')]) real('engine', p);
      return held.length;
    };
    return true;)"));
  Json added = w.queue({QueueWindow::item("upload", src, w.remote / "batch", true)});
  const std::string folder = added[0]["id"];
  STEP(w.wait_row_state(folder, "completed"));
  ASSERT_TRUE(eventually([&] {
    auto list = page.command("queue_list");
    int done = 0;
    for (const auto& j : list) done += j["parent_id"] == folder && j["state"] == "completed";
    return done == 40;
  }));
  auto released = page.s.execute("return window.__releaseEngineEvents();");
  ASSERT_TRUE(released);
  STEP(page.wait_text(w.row(folder), "40 of 40 files"));
  // The order the program keeps: its queue order, created time and then insertion.
  std::string queued;
  for (const auto& j : page.command("queue_list"))
    if (j["parent_id"] == folder) queued += (queued.empty() ? "" : "|") + fs::path(j["local_path"].get<std::string>()).filename().string();
  STEP(page.click(w.row(folder) + " button[aria-label='Show the files of batch']"));
  STEP(page.present(".q-row.child"));
  STEP(w.theme_shot("queue_folder_order"));
  // The rows of the files, top to bottom: the list is scrolled a view at a time (rows out of view
  // are not drawn) and each row is read at its place.
  auto shown = [&]() -> std::string {
    auto r = page.s.execute_async(R"(
      const done = arguments[0];
      const list = document.querySelector('[data-queue-list]');
      const names = new Map();
      const frame = () => new Promise((go) => requestAnimationFrame(() => requestAnimationFrame(go)));
      (async () => {
        for (let top = 0; ; top += Math.max(40, list.clientHeight / 2)) {
          list.scrollTop = top;
          list.dispatchEvent(new Event('scroll'));
          await frame();
          for (const slot of list.querySelectorAll('.q-slot')) {
            const row = slot.querySelector('.q-row.child');
            if (row) names.set(new DOMMatrix(slot.style.transform).f, row.querySelector('.q-names .name').firstChild.textContent);
          }
          if (top >= list.scrollHeight - list.clientHeight) break;
        }
        list.scrollTop = 0;
        done([...names.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]).join('|'));
      })();)");
    return r && r->is_string() ? r->get<std::string>() : r ? r->dump() : r.error();
  };
  EXPECT_EQ(shown(), queued);
  // And the same after the whole queue is read again.
  ASSERT_TRUE(page.s.execute("window.__jyrEvent('engine', {type: 'queue_changed'}); return true;"));
  STEP(page.present(".q-row.child"));
  EXPECT_EQ(shown(), queued);
}

TEST(UiQueue, CancelRemoveReorderAndClearFinishedFromThePanel) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  const fs::path src = w.local / "big";
  for (int i = 0; i < 4; ++i) write_bytes(src / ("part" + std::to_string(i)), 256 * 1024, 'x');
  write_bytes(w.local / "alpha.txt", 256 * 1024, 'a');
  write_bytes(w.local / "beta.txt", 4096, 'b');
  // One transfer at a time, slowly: what is not paused by hand waits its turn.
  w.settings({{"uploadLimitKbps", 8}, {"maxConcurrent", 1}, {"maxPerServer", 1}});

  Json added = w.queue({QueueWindow::item("upload", src, w.remote / "big", true),
                        QueueWindow::item("upload", w.local / "alpha.txt", w.remote / "alpha.txt"),
                        QueueWindow::item("upload", w.local / "beta.txt", w.remote / "beta.txt")});
  ASSERT_EQ(added.size(), 3u);
  const std::string folder = added[0]["id"], alpha = added[1]["id"], beta = added[2]["id"];
  STEP(page.wait_text(w.row(folder), "of 4 files"));
  STEP(page.click_button("Pause all", ".queue-panel"));
  for (const auto& id : {folder, alpha, beta}) STEP(w.wait_row_state(id, "paused"));
  STEP(page.present(".queue-panel button[disabled]"));  // nothing left to pause

  auto rows = [&](const std::string& want) -> std::string {
    auto r = page.s.wait_until(with_args(
        "return [...document.querySelectorAll('.q-list .q-slot')]"
        ".sort((x, y) => new DOMMatrix(x.style.transform).f - new DOMMatrix(y.style.transform).f)"
        ".map(s => s.querySelector('.q-names .name').firstChild.textContent).join('|') === a[0];",
        {want}));
    return r ? "" : "rows are " + row_names(page) + ", not " + want;
  };
  STEP(rows("big|alpha.txt|beta.txt"));

  // Raising beta puts it first, with its priority shown; lowering it twice puts it last.
  STEP(page.click(w.row(beta) + " button[aria-label='Raise the priority of beta.txt']"));
  STEP(rows("beta.txt|big|alpha.txt"));
  STEP(page.wait_text(w.row(beta) + " .q-prio", "+1"));
  STEP(page.click(w.row(beta) + " button[aria-label='Lower the priority of beta.txt']"));
  STEP(rows("big|alpha.txt|beta.txt"));
  STEP(page.click(w.row(beta) + " button[aria-label='Lower the priority of beta.txt']"));
  STEP(page.wait_text(w.row(beta) + " .q-prio", "-1"));

  // Two quick clicks on the folder raise it and its files by two.
  STEP(page.click(w.row(alpha) + " button[aria-label='Raise the priority of alpha.txt']"));
  STEP(rows("alpha.txt|big|beta.txt"));
  // Both clicks go to the button itself: the first click's answer may move the folder's row to
  // another place while the driver's second click is on its way to the row's old spot, where the
  // button of another job then stands.
  auto twice = page.s.execute(with_args(
      "const b = document.querySelector(a[0]); if (!b) return false; b.click(); b.click(); return true;",
      {w.row(folder) + " button[aria-label='Raise the priority of big']"}));
  ASSERT_TRUE(twice && *twice == true) << (twice ? twice->dump() : twice.error());
  STEP(rows("big|alpha.txt|beta.txt"));
  auto raised = page.s.wait_until(with_args(
      "return window.webkit.messageHandlers.jyr.postMessage({cmd: 'queue_list', args: '{}'}).then(t => {"
      "  const jobs = JSON.parse(t).value;"
      "  return jobs.filter(j => j.id === a[0] || j.parent_id === a[0]).every(j => j.priority === 2) &&"
      "    jobs.find(j => j.id === a[1]).priority === 1 && jobs.find(j => j.id === a[2]).priority === -1;});",
      {folder, alpha, beta}));
  EXPECT_TRUE(raised) << raised.error() << "\n" << page.command("queue_list").dump();

  // The folder goes on; cancelled, it stops with each of its files and leaves nothing half written.
  STEP(page.click(w.row(folder) + " button[aria-label='Resume big']"));
  auto running = page.s.wait_until(with_args(
      "return window.webkit.messageHandlers.jyr.postMessage({cmd: 'queue_list', args: '{}'}).then(t =>"
      "  JSON.parse(t).value.some(j => j.parent_id === a[0] && j.state === 'active' && j.bytes_done > 0));",
      {folder}));
  ASSERT_TRUE(running) << running.error();
  STEP(page.click(w.row(folder) + " button[aria-label='Cancel big']"));
  STEP(w.wait_row_state(folder, "cancelled"));
  for (const auto& j : w.children(folder)) EXPECT_EQ(j["state"], "cancelled") << j.dump();
  STEP(page.present(w.row(folder) + " button[aria-label='Retry big']"));
  // The stopped worker removes its partial file as it ends.
  EXPECT_TRUE(eventually([&] { return part_files(w.remote / "big").empty(); })) << part_files(w.remote / "big");

  // Remove takes a waiting job off the list for good.
  STEP(page.click(w.row(beta) + " button[aria-label='Remove beta.txt']"));
  STEP(page.wait_gone(w.row(beta)));
  for (const auto& j : page.command("queue_list")) EXPECT_NE(j["id"], beta);

  // Clear finished leaves only what has not finished: alpha, paused.
  STEP(page.click_button("Clear finished", ".queue-panel"));
  STEP(page.wait_gone(w.row(folder)));
  STEP(rows("alpha.txt"));
  Json left = page.command("queue_list");
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["id"], alpha);

  // Resume all lets it finish.
  w.settings({{"uploadLimitKbps", 0}});
  STEP(page.click_button("Resume all", ".queue-panel"));
  STEP(w.wait_row_state(alpha, "completed"));
  EXPECT_EQ(jyr_test::read_file(w.remote / "alpha.txt"), std::string(256 * 1024, 'a'));
}

TEST(UiQueue, ConflictsAreAskedOneByOneAndAnsweredForTheWholeFolder) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  // The site has newer copies of three documents; this computer has old ones.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    write_bytes(w.remote / "docs" / name, 1500, 'N');
    write_bytes(w.local / "docs" / name, 3, 'o');
    fs::last_write_time(w.local / "docs" / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
  write_bytes(w.remote / "single.txt", 10, 'S');
  write_bytes(w.local / "single.txt", 4, 's');
  w.own_remote(jyr_test::peer_env("sshd")->at("SSHD_USER"));

  // The focus is on the Transfers tab when the question comes, and goes back there afterwards.
  ASSERT_TRUE(page.s.execute("document.querySelector('.bottom-tabs [role=tab]').focus(); return true;"));
  Json folder_item = QueueWindow::item("download", w.local / "docs", w.remote / "docs", true);
  folder_item["conflict_policy"] = "ask";
  Json added = w.queue({folder_item});
  const std::string folder = added[0]["id"];

  STEP(page.wait_text(".conflict-dialog", "is already at the destination"));
  auto first_name = page.s.execute("return document.querySelector('.conflict-intro strong').textContent;");
  ASSERT_TRUE(first_name && first_name->is_string());
  // Both sides with their sizes, the newer marked; the answers the program takes.
  STEP(page.wait_text(".conflict-dialog", "1.5 KB"));
  STEP(page.wait_text(".conflict-dialog", "3 B"));
  STEP(page.wait_text(".conflict-dialog", "Files server"));
  STEP(page.wait_text(".conflict-dialog", "This computer"));
  STEP(page.wait_text(".conflict-dialog .newer", "Newer"));
  auto choices = page.s.execute("return [...document.querySelectorAll('.conflict-dialog input[type=radio]')].map(r => r.value).join('|');");
  ASSERT_TRUE(choices);
  EXPECT_EQ(*choices, "skip|overwrite|overwrite_if_newer|rename");
  // Wait until all three are asking, so the folder's count is complete.
  auto three = page.s.wait_until(
      "return window.webkit.messageHandlers.jyr.postMessage({cmd: 'queue_list', args: '{}'}).then(t =>"
      "  JSON.parse(t).value.filter(j => j.state === 'conflict').length === 3);");
  ASSERT_TRUE(three) << three.error();
  STEP(page.wait_text(".conflict-dialog", "2 more already exist"));
  STEP(w.theme_shot("queue_conflict"));

  // Escape puts this question aside: the next file asks, the first keeps waiting in the list.
  STEP(press(page.s, kEscape));
  auto next = page.s.wait_until(with_args("const s = document.querySelector('.conflict-intro strong');"
                                          "return s && s.textContent !== a[0];", {first_name->get<std::string>()}));
  ASSERT_TRUE(next) << next.error();
  STEP(press(page.s, kEscape));
  STEP(press(page.s, kEscape));
  STEP(page.wait_gone(".conflict-dialog"));
  auto back = page.s.wait_until("return document.activeElement?.getAttribute('role') === 'tab' && document.activeElement.textContent === 'Transfers';");
  EXPECT_TRUE(back) << "the focus returns to where it was: " << back.error();
  for (const auto& j : page.command("queue_list")) {
    if (j["parent_id"] == folder) {
      EXPECT_EQ(j["state"], "conflict") << j.dump();
    }
  }

  // Each waiting file offers the question again from its row.
  STEP(page.wait_text(w.row(folder) + " .q-state-text", "Needs your choice"));
  STEP(page.click(w.row(folder) + " button[aria-label='Show the files of docs']"));
  auto aside = page.s.wait_until(
      "const rows = [...document.querySelectorAll('.q-row.child[data-state=conflict]')];"
      "return rows.length === 3 && rows.every(r => r.textContent.includes('Choose…'));");
  ASSERT_TRUE(aside) << aside.error();
  STEP(page.click(".q-row.child[aria-label=\"" + first_name->get<std::string>() + "\"] .q-link"));
  STEP(page.wait_text(".conflict-dialog .conflict-intro", first_name->get<std::string>()));

  // Overwrite for all: this file and the others take the answer and arrive.
  STEP(page.click(".conflict-dialog input[value=overwrite]"));
  STEP(page.click(".conflict-dialog [data-apply-all]"));
  STEP(page.click_button("Apply to all", ".conflict-dialog"));
  STEP(page.wait_gone(".conflict-dialog"));
  STEP(w.wait_row_state(folder, "completed"));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(jyr_test::read_file(w.local / "docs" / name), std::string(1500, 'N')) << name;

  // A single file has no folder to answer for; keeping both leaves the old file beside the new.
  Json single = QueueWindow::item("download", w.local / "single.txt", w.remote / "single.txt");
  single["conflict_policy"] = "ask";
  const std::string single_id = w.queue({single})[0]["id"];
  STEP(page.wait_text(".conflict-dialog .conflict-intro", "single.txt"));
  STEP(page.wait_gone(".conflict-dialog [data-apply-all]"));
  STEP(page.click(".conflict-dialog input[value=rename]"));
  STEP(page.click_button("Apply", ".conflict-dialog"));
  STEP(page.wait_gone(".conflict-dialog"));
  STEP(w.wait_row_state(single_id, "completed"));
  EXPECT_EQ(jyr_test::read_file(w.local / "single.txt"), "ssss");
  EXPECT_EQ(jyr_test::read_file(w.local / "single (1).txt"), std::string(10, 'S'));
}

// Every entry of the history, from the program itself.
Json history(Page& page) { return page.command("history_list", {{"search", nullptr}, {"limit", 100}, {"offset", 0}}); }

std::string wait_history_rows(Page& page, int n) {
  auto r = page.s.wait_until(with_args("return document.querySelectorAll('.h-row[data-history-id]').length === a[0];", {n}));
  return r ? "" : r.error() + "\n" + history(page).dump();
}

TEST(UiHistory, FinishedTransfersAreListedSearchedAndCleared) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  std::vector<Json> items;
  for (const char* name : {"report-may.txt", "report-june.txt", "holiday.jpg"}) {
    write_bytes(w.local / name, 2048, 'h');
    items.push_back(QueueWindow::item("upload", w.local / name, w.remote / name));
  }
  // One that fails: its source does not exist.
  items.push_back(QueueWindow::item("upload", w.local / "missing.bin", w.remote / "missing.bin"));
  w.settings({{"maxAttempts", 1}});
  Json added = w.queue(items);
  for (int i = 0; i < 3; ++i) STEP(w.wait_row_state(added[i]["id"], "completed"));
  STEP(w.wait_row_state(added[3]["id"], "failed"));
  STEP(page.present(w.row(added[3]["id"]) + " [data-job-error]"));

  STEP(w.theme_shot("queue_transfers_finished"));

  STEP(page.click_button("History", ".bottom-tabs"));
  STEP(wait_history_rows(page, 4));
  STEP(page.wait_text(".history-panel", "holiday.jpg"));
  STEP(page.wait_text(".history-panel", (w.remote / "holiday.jpg").string()));
  STEP(page.wait_text(".history-panel", "Files server"));
  STEP(page.wait_text(".history-panel", "2.0 KB"));
  STEP(page.wait_text(".h-row.failed", "Failed"));
  // Times are the local clock's, as the panes write them.
  auto when = page.s.execute("return document.querySelector('.h-row[data-history-id] .h-when').textContent;");
  ASSERT_TRUE(when && when->is_string());
  EXPECT_FALSE(when->get<std::string>().empty());
  STEP(w.theme_shot("queue_history"));

  // The search narrows the list; a search that finds nothing says so.
  STEP(page.type("input[aria-label='Search history']", "REPORT"));
  auto two = page.s.wait_until(
      "const rows = [...document.querySelectorAll('.h-row[data-history-id] .q-names .name')].map(n => n.textContent).sort();"
      "return rows.join('|') === 'report-june.txt|report-may.txt';");
  ASSERT_TRUE(two) << two.error();
  STEP(page.type("input[aria-label='Search history']", "report_may"));
  STEP(page.wait_text(".history-panel", "No transfers match the search."));
  STEP(page.type("input[aria-label='Search history']", ""));
  STEP(wait_history_rows(page, 4));

  // Clearing asks first: Cancel keeps the list, the confirmation empties it.
  STEP(page.click_button("Clear history", ".history-panel"));
  STEP(page.wait_text("[role=alertdialog]", "Clear the transfer history?"));
  STEP(page.click_button("Cancel", "[role=alertdialog]"));
  STEP(page.wait_gone("[role=alertdialog]"));
  EXPECT_EQ(history(page).size(), 4u);
  STEP(page.click_button("Clear history", ".history-panel"));
  STEP(page.click_button("Clear history", "[role=alertdialog]"));
  STEP(page.wait_text(".history-panel", "No finished transfers yet."));
  EXPECT_TRUE(history(page).empty());

  // A transfer that ends while the history is shown joins it without a refresh.
  w.queue({QueueWindow::item("upload", w.local / "holiday.jpg", w.remote / "again.jpg")});
  STEP(wait_history_rows(page, 1));
  STEP(page.wait_text(".h-row[data-history-id]", "again.jpg"));
}

// A file paused midway and resumed: its history row's time covers both halves, so the rate shown
// (the file over that time) is the rate it was moved at, which the speed limit caps. (Before, the
// time was the last half's alone and the rate twice the limit.)
TEST(UiHistory, AnUploadPausedMidwayShowsATimeAndRateForAllItMoved) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  constexpr int kLimit = 256;  // KB/s
  const std::size_t size = 2 * 1024 * 1024;
  write_bytes(w.local / "video.mp4", size, 'v');
  w.settings({{"uploadLimitKbps", kLimit}});
  Json added = w.queue({QueueWindow::item("upload", w.local / "video.mp4", w.remote / "video.mp4")});
  const std::string id = added[0]["id"];
  auto half = page.s.wait_until(with_args(
      "return Number(document.querySelector(`.q-row[data-job-id=\"${a[0]}\"] .q-bar`)?.dataset.progress) >= 0.5;", {id}),
      std::chrono::seconds(60));
  ASSERT_TRUE(half) << half.error();
  STEP(page.click(w.row(id) + " button[aria-label='Pause video.mp4']"));
  STEP(w.wait_row_state(id, "paused"));
  STEP(page.click(w.row(id) + " button[aria-label='Resume video.mp4']"));
  STEP(w.wait_row_state(id, "completed"));
  EXPECT_EQ(jyr_test::read_file(w.remote / "video.mp4"), std::string(size, 'v'));

  STEP(page.click_button("History", ".bottom-tabs"));
  STEP(wait_history_rows(page, 1));
  Json row = history(page).at(0);
  const double seconds = row["seconds"];
  EXPECT_EQ(row["bytes"], size);
  // The throttle moves at most the limit (and a second's burst at each start): the time of all
  // that moved the file is at least the file over the limit, less those bursts.
  EXPECT_GE(seconds, double(size) / (kLimit * 1024.0) - 2.0) << row.dump();
  // The row says it in words that agree: the time, and the file over that time.
  auto shown = page.s.execute("return document.querySelector('.h-row[data-history-id] .h-time').textContent;");
  ASSERT_TRUE(shown && shown->is_string());
  const std::string text = shown->get<std::string>();
  auto kb = text.find(" KB/s");
  ASSERT_NE(kb, std::string::npos) << text;
  std::size_t start = text.find_last_not_of("0123456789.", kb - 1) + 1;
  const double rate = std::stod(text.substr(start, kb - start));
  EXPECT_LE(rate, kLimit * 1.5) << text;
  EXPECT_NEAR(rate, double(size) / seconds / 1024.0, 1.0) << text;
  STEP(w.theme_shot("history_paused_upload"));
}

// Whether the elements of the shown view that `css` names stay inside it, with the page drawn at
// a phone's size.
std::string fits_a_phone(Page& page, const std::string& css) {
  auto r = page.s.wait_until(with_args(
      "document.documentElement.style.zoom = '2';"
      "const list = document.querySelector('.phone-body').getBoundingClientRect();"
      "const cells = [...document.querySelectorAll('.phone-body ' + a[0])];"
      "const ok = cells.length > 0 && cells.every(c => { const b = c.getBoundingClientRect(); return b.width > 0 && b.right <= list.right + 0.5; });"
      "document.documentElement.style.zoom = ''; return ok;",
      {css}));
  return r ? "" : css + " overflows on a phone: " + r.error();
}

TEST(UiQueue, OnAPhoneEachRowKeepsItsNameStateAndButtons) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  for (const char* name : {"beach.jpg", "harbour at night.jpg", "museum.jpg"}) write_bytes(w.local / "trip" / name, 96 * 1024, 'p');
  w.settings({{"uploadLimitKbps", 16}});
  Json added = w.queue({QueueWindow::item("upload", w.local / "trip", w.remote / "trip", true)});
  const std::string folder = added[0]["id"];
  ASSERT_TRUE(page.s.set_window_size(900, 1000));
  STEP(pose_as_phone(page));
  STEP(page.click(".phone-header button[aria-label=Menu]"));
  STEP(page.click_button("Transfers", ".phone-menu"));
  STEP(page.wait_text(".phone-view-title", "Transfers"));
  STEP(page.wait_text(w.row(folder), "of 3 files"));
  STEP(page.click(w.row(folder) + " button[aria-label='Show the files of trip']"));
  STEP(page.present(".q-row.child[data-state=active]"));
  STEP(fits_a_phone(page, ".q-list .q-actions"));
  STEP(fits_a_phone(page, ".log-controls button"));
  for (const std::string theme : {"light", "dark"}) {
    ASSERT_TRUE(page.s.execute(with_args("document.documentElement.setAttribute('data-theme', a[0]); return true;", {theme})));
    STEP(phone_screenshot(page, "queue_phone_transfers_" + theme + ".png"));
  }

  w.settings({{"uploadLimitKbps", 0}});
  STEP(w.wait_row_state(folder, "completed"));
  STEP(page.click(".phone-header button[aria-label=Menu]"));
  STEP(page.click_button("History", ".phone-menu"));
  STEP(wait_history_rows(page, 3));
  STEP(fits_a_phone(page, ".q-list .h-result"));
  STEP(fits_a_phone(page, ".log-controls button"));
  for (const std::string theme : {"light", "dark"}) {
    ASSERT_TRUE(page.s.execute(with_args("document.documentElement.setAttribute('data-theme', a[0]); return true;", {theme})));
    STEP(phone_screenshot(page, "queue_phone_history_" + theme + ".png"));
  }
}

// A large file at a low speed makes a long progress line ("0 % · 16.0 KB/s · 3:38:00 left"): on a
// phone the time left shows whole, the share and the speed give way.
TEST(UiQueue, OnAPhoneTheTimeLeftOfAMovingFileShowsWhole) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  // A sparse file: its size without the disk it would take.
  fs::create_directories(w.local / "film");
  { std::ofstream(w.local / "film" / "holiday.mov"); }
  fs::resize_file(w.local / "film" / "holiday.mov", std::uintmax_t(200) << 20);
  w.settings({{"uploadLimitKbps", 16}});
  Json added = w.queue({QueueWindow::item("upload", w.local / "film" / "holiday.mov", w.remote / "holiday.mov")});
  const std::string id = added[0]["id"];
  ASSERT_TRUE(page.s.set_window_size(900, 1000));
  STEP(pose_as_phone(page));
  STEP(page.click(".phone-header button[aria-label=Menu]"));
  STEP(page.click_button("Transfers", ".phone-menu"));
  STEP(page.wait_text(w.row(id) + " .q-rate", "left"));
  // Where the time left stands, all of it is inside its line.
  auto left = page.s.wait_until(R"(
    document.documentElement.style.zoom = '2';
    const out = [...document.querySelectorAll('.phone-body .q-rate')].filter((r) => /left/.test(r.textContent)).map((rate) => {
      const walker = document.createTreeWalker(rate, NodeFilter.SHOW_TEXT);
      let node;
      while ((node = walker.nextNode()) && !/left/.test(node.textContent));
      const range = document.createRange();
      range.selectNodeContents(node);
      const text = range.getBoundingClientRect(), box = rate.getBoundingClientRect();
      return text.width > 0 && text.left >= box.left - 0.5 && text.right <= box.right + 0.5;
    });
    document.documentElement.style.zoom = '';
    return out.length > 0 && out.every(Boolean);)");
  EXPECT_TRUE(left) << "the time left is cut: " << left.error();
  for (const std::string theme : {"light", "dark"}) {
    ASSERT_TRUE(page.s.execute(with_args("document.documentElement.setAttribute('data-theme', a[0]); return true;", {theme})));
    STEP(phone_screenshot(page, "queue_phone_time_left_" + theme + ".png"));
  }
  page.command("queue_cancel", {{"id", id}});
  STEP(w.wait_row_state(id, "cancelled"));
}

TEST(UiQueue, TenThousandJobsDrawOnlyTheRowsInView) {
  QueueWindow w;
  ASSERT_TRUE(w);
  Page& page = *w.page;
  // One slow file holds the only transfer slot, so the rest stay queued.
  write_bytes(w.local / "slow.bin", 1 << 20, 's');
  write_bytes(w.local / "small.txt", 10, 't');
  w.settings({{"uploadLimitKbps", 1}, {"maxConcurrent", 1}, {"maxPerServer", 1}});
  std::vector<Json> items{QueueWindow::item("upload", w.local / "slow.bin", w.remote / "slow.bin")};
  for (int i = 1; i < 10000; ++i)
    items.push_back(QueueWindow::item("upload", w.local / "small.txt", w.remote / ("n" + std::to_string(i) + ".txt")));
  Json added = w.queue(items);
  ASSERT_EQ(added.size(), 10000u);
  STEP(page.wait_text("[data-queue-summary]", "10000 transfers"));
  auto drawn = page.s.execute("return document.querySelectorAll('.q-list .q-row').length;");
  ASSERT_TRUE(drawn);
  EXPECT_LT(drawn->get<int>(), 80) << "rows drawn for 10000 jobs";
  // Scrolled to the end, the last job is drawn and the page still answers.
  ASSERT_TRUE(page.s.execute("const l = document.querySelector('[data-queue-list]'); l.scrollTop = l.scrollHeight; return true;"));
  STEP(page.present(w.row(added[9999]["id"])));
  STEP(page.wait_text(w.row(added[9999]["id"]), "n9999.txt"));
  auto still = page.s.execute("return document.querySelectorAll('.q-list .q-row').length;");
  ASSERT_TRUE(still);
  EXPECT_LT(still->get<int>(), 80);
}

}  // namespace
