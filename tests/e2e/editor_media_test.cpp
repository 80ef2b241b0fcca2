// The media viewer, the hover preview and the editor window in the real program: jyr-transfer
// --automation under Xvfb, driven through WebKitWebDriver, with media made at test time by
// GStreamer's test sources, local files in a home folder of the test's own and a site on the
// sshd peer. Screenshots in both themes go to build/artifacts/.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/page_steps.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::Json;
using jyr_test::Page;
using jyr_test::press;
using jyr_test::with_args;
using namespace jyr_test::keys;
using namespace std::chrono_literals;

const std::string kF4 = "\xEE\x80\xB4";
const std::string kLocal = "[data-pane-key=main-local]";
const std::string kRemote = "[data-pane-key=main-remote]";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs gst-launch-1.0 with a pipeline; an error text when it fails.
std::string gst(const std::string& pipeline) {
  std::string cmd = "gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : "gst-launch-1.0 failed: " + pipeline;
}

std::string row(const std::string& pane, const fs::path& path) {
  return pane + " .file-row[data-path=" + Json(path.string()).dump() + "]";
}

std::string wait_true(Page& page, const std::string& script, const std::string& what) {
  auto r = page.s.wait_until(script);
  return r ? "" : what + ": " + r.error();
}

// The window handles of the session, and a switch to the one that is not `other`.
std::vector<std::string> handles(Page& page) {
  auto r = page.s.call("GET", "/window/handles");
  std::vector<std::string> out;
  if (r && r->is_array())
    for (const auto& h : *r) out.push_back(h.get<std::string>());
  return out;
}

std::string current_handle(Page& page) {
  auto r = page.s.call("GET", "/window");
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string switch_to(Page& page, const std::string& handle) {
  auto r = page.s.call("POST", "/window", Json{{"handle", handle}});
  return r ? "" : "switch window: " + r.error();
}

// Waits until a second window is there; its handle.
tl::expected<std::string, std::string> second_window(Page& page, const std::string& main) {
  for (int i = 0; i < 300; ++i) {
    for (const auto& h : handles(page))
      if (h != main) return h;
    std::this_thread::sleep_for(100ms);
  }
  return tl::unexpected(std::string("no second window appeared"));
}

// Types text at the end of the code editor of the active tab.
std::string type_at_end(Page& page, const std::string& text) {
  if (auto e = page.click(".editor-body:not([hidden]) .cm-content"); !e.empty()) return e;
  if (auto e = press(page.s, kEnd, {kCtrl}); !e.empty()) return e;
  auto id = page.s.find(".editor-body:not([hidden]) .cm-content");
  if (!id) return id.error();
  auto v = page.s.call("POST", "/element/" + *id + "/value", Json{{"text", text}});
  return v ? "" : "type: " + v.error();
}

std::string editor_text(Page& page) {
  auto r = page.s.execute("return document.querySelector('.editor-body:not([hidden]) .cm-content')?.innerText ?? '';");
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string wait_file(const fs::path& p, const std::string& needle) {
  for (int i = 0; i < 300; ++i) {
    if (fs::exists(p) && slurp(p).find(needle) != std::string::npos) return "";
    std::this_thread::sleep_for(100ms);
  }
  return p.string() + " never held " + needle + "; it holds: " + (fs::exists(p) ? slurp(p) : "(missing)");
}

// A browser of the test's own: the system opener hands it the preview, which it copies beside itself.
struct FakeBrowser {
  jyr_test::TempDir dir{"jyr-e2e-browser"};
  FakeBrowser() {
    write(dir / "open.sh", "#!/bin/sh\ncp \"$1\" \"" + (dir / "opened.html").string() + "\"\n");
    fs::permissions(dir / "open.sh", fs::perms::owner_all);
    write(dir / "applications" / "jyr-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (dir / "open.sh").string() +
              " %f\nMimeType=text/html;image/svg+xml;\n");
    write(dir / "applications" / "mimeapps.list",
          "[Default Applications]\ntext/html=jyr-test-browser.desktop\nimage/svg+xml=jyr-test-browser.desktop\n");
  }
  fs::path opened() const { return dir / "opened.html"; }
  std::string data_dirs() const { return dir.path().string() + ":/usr/share"; }
};

TEST(UiMedia, AWebmPlaysAPictureAndASoundShowAndTheHoverPreviewAppears) {
  jyr_test::TempDir home{"jyr-media-home"};
  const fs::path m = home / "Media";
  fs::create_directories(m);
  STEP(gst("videotestsrc num-buffers=150 ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 ! webmmux ! filesink location=" + (m / "clip.webm").string()));
  STEP(gst("videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,width=640,height=360 ! pngenc ! filesink location=" + (m / "picture.png").string()));
  STEP(gst("audiotestsrc num-buffers=200 ! audioconvert ! wavenc ! filesink location=" + (m / "tone.wav").string()));
  auto app = jyr_test::start_driven_app({{"HOME", home.path().string()}});
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(page.present(kLocal + " .file-row"));
  STEP(page.type(kLocal + " .path-input", m.string()));
  STEP(press(page.s, kEnter));
  STEP(page.present(row(kLocal, m / "tone.wav")));

  // Space on the video opens the viewer, and the video plays.
  STEP(page.click(row(kLocal, m / "clip.webm")));
  STEP(press(page.s, " "));
  STEP(page.wait_text("[data-viewer] .viewer-name", "clip.webm"));
  STEP(page.wait_text("[data-viewer] .viewer-meta", "1 of 3"));
  STEP(wait_true(page, "const v = document.querySelector('[data-viewer] video'); return !!v && v.currentTime > 0.4;",
                 "the video plays"));
  // WebKitGTK's media player does not load from the program's scheme: the video switched, once,
  // to the loopback media server.
  auto source = page.s.execute("return document.querySelector('[data-viewer] video').currentSrc;");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << source->dump();
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute("document.documentElement.dataset.theme = arguments[0]; return true;", Json::array({theme}));
    STEP(page.screenshot("media_viewer_video_" + theme + ".png"));
  }
  // Right: the picture, shown whole.
  STEP(press(page.s, kRight));
  STEP(page.wait_text("[data-viewer] .viewer-name", "picture.png"));
  STEP(wait_true(page, "const i = document.querySelector('[data-viewer] img'); return !!i && i.complete && i.naturalWidth === 640;",
                 "the picture shows"));
  // A picture comes through the program's own scheme.
  auto picture = page.s.execute("return document.querySelector('[data-viewer] img').currentSrc;");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->get<std::string>().rfind("jyrmedia://localhost/", 0), 0u) << picture->dump();
  STEP(page.screenshot("media_viewer_picture.png"));
  // Right again: the sound, which plays.
  STEP(press(page.s, kRight));
  STEP(page.wait_text("[data-viewer] .viewer-name", "tone.wav"));
  STEP(wait_true(page, "const a = document.querySelector('[data-viewer] audio'); return !!a && a.readyState >= 1 && a.duration > 0;",
                 "the sound loads"));
  STEP(page.screenshot("media_viewer_audio.png"));
  STEP(press(page.s, kEscape));
  STEP(page.wait_gone("[data-viewer]"));

  // The pointer resting on the picture's row shows it beside the pointer.
  auto id = page.s.find(row(kLocal, m / "picture.png"));
  ASSERT_TRUE(id) << id.error();
  Json actions = {{"actions", Json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", Json::array({{{"type", "pointerMove"}, {"duration", 0},
                                                                      {"origin", {{"element-6066-11e4-a52e-4f735466cecf", *id}}},
                                                                      {"x", 0}, {"y", 0}},
                                                                     {{"type", "pause"}, {"duration", 100}},
                                                                     {{"type", "pointerMove"}, {"duration", 100}, {"origin", "pointer"}, {"x", 5}, {"y", 0}}})}}})}};
  ASSERT_TRUE(page.s.call("POST", "/actions", actions));
  STEP(wait_true(page, "const i = document.querySelector('[data-hover-preview] img'); return !!i && i.complete && i.naturalWidth > 0"
                 " && !document.querySelector('[data-hover-preview] .spinner');",
                 "the hover preview shows"));
  STEP(page.screenshot("media_hover_preview.png"));
}

TEST(UiEditor, LocalAndRemoteFilesAreEditedReviewedSavedPreviewedAndNothingUnsavedIsLostOnQuit) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto keyring = jyr_test::peer_env("keyring");
  ASSERT_TRUE(keyring) << keyring.error();
  jyr_test::TempDir home{"jyr-editor-home"};
  jyr_test::TempDir tmp{"jyr-editor-tmp"};
  FakeBrowser browser;
  const fs::path page_file = home / "site" / "index.html";
  write(page_file, "<html><head><title>T</title></head>\n<body>hello</body>\n</html>\n");
  const fs::path root = fs::path(sshd->at("SSHD_ROOT")) / ("editor-" + home.path().filename().string());
  fs::remove_all(root);
  write(root / "about.html", "<html><head></head><body>about</body></html>\n");
  struct passwd* pw = ::getpwnam(sshd->at("SSHD_USER").c_str());
  ASSERT_NE(pw, nullptr);
  for (const auto& p : {root, root / "about.html"}) ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);

  auto app = jyr_test::start_driven_app({{"HOME", home.path().string()},
                                         {"TMPDIR", tmp.path().string()},
                                         {"XDG_DATA_DIRS", browser.data_dirs()},
                                         {"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
  ASSERT_TRUE(app);
  Page page{app->session()};
  const std::string main = current_handle(page);

  // F4 on a local page opens the editor window with it.
  STEP(page.type(kLocal + " .path-input", (home / "site").string()));
  STEP(press(page.s, kEnter));
  STEP(page.click(row(kLocal, page_file)));
  STEP(press(page.s, kF4));
  auto editor = second_window(page, main);
  ASSERT_TRUE(editor) << editor.error();
  STEP(switch_to(page, *editor));
  STEP(page.wait_text(".editor-tab", "index.html"));
  STEP(wait_true(page, "return (document.querySelector('.cm-content')?.innerText ?? '').includes('<body>hello</body>');",
                 "the file is read"));
  STEP(page.wait_text("[data-editor-status]", "Saved"));
  STEP(page.wait_text("[data-editor-status]", "HTML"));
  STEP(page.wait_text(".editor-where", "This computer · " + page_file.string()));

  // Edit, review, confirm: the file on disk changes.
  STEP(type_at_end(page, "<!-- edited -->"));
  STEP(page.wait_text("[data-editor-status]", "Unsaved changes"));
  auto title = page.s.title();
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "index.html • – JYR Transfer Editor");
  STEP(page.ctrl("s"));
  STEP(page.wait_text(".review-head", "Review changes before saving"));
  STEP(page.wait_text(".review-counts", "+1"));
  STEP(page.wait_text(".review-rows", "<!-- edited -->"));
  for (const std::string theme : {"light", "dark"}) {
    // The main window's theme reaches the editor through the stored key.
    STEP(switch_to(page, main));
    STEP(page.set_theme(theme));
    STEP(switch_to(page, *editor));
    STEP(wait_true(page, with_args("return (document.documentElement.dataset.theme ?? '') === a[0];", {theme}), "editor theme"));
    (void)page.s.set_window_size(1100, 760);
    STEP(page.screenshot("editor_review_" + theme + ".png"));
  }
  STEP(page.click_button("Confirm save", ".editor-toolbar"));
  STEP(page.wait_text(".toasts", "Saved index.html"));
  STEP(page.wait_text("[data-editor-status]", "Saved"));
  EXPECT_NE(slurp(page_file).find("<!-- edited -->"), std::string::npos) << slurp(page_file);
  EXPECT_EQ(slurp(page_file).rfind("<html><head><title>T</title></head>\n<body>hello</body>\n</html>\n", 0), 0u);

  // The file changes meanwhile: saving asks; Cancel keeps the text; Overwrite writes it.
  write(page_file, "<html>changed elsewhere, and longer</html>\n");
  STEP(type_at_end(page, "<!-- second -->"));
  STEP(page.ctrl("s"));
  STEP(page.click_button("Confirm save", ".editor-toolbar"));
  STEP(page.wait_text(".modal-header", "File changed on the server"));
  STEP(page.screenshot("editor_conflict.png"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".editor-review"));
  EXPECT_NE(editor_text(page).find("<!-- second -->"), std::string::npos);
  EXPECT_EQ(slurp(page_file), "<html>changed elsewhere, and longer</html>\n");
  STEP(page.ctrl("s"));
  STEP(page.click_button("Confirm save", ".editor-toolbar"));
  STEP(page.click_button("Overwrite", ".modal-footer"));
  STEP(page.wait_text(".toasts", "Saved index.html"));
  EXPECT_NE(slurp(page_file).find("<!-- second -->"), std::string::npos);

  // Preview in the browser: the page, unsaved text included, with the base of its folder.
  STEP(type_at_end(page, "<!-- unsaved -->"));
  STEP(page.click_button("Preview in browser", ".editor-toolbar"));
  STEP(wait_file(browser.opened(), "<!-- unsaved -->"));
  std::string base_tag = "<head><base href=\"file://" + (home / "site").string() + "/\"><title>";
  EXPECT_NE(slurp(browser.opened()).find(base_tag), std::string::npos) << slurp(browser.opened());

  // A remote file on the site: connect in the main window, edit, save to the server.
  STEP(switch_to(page, main));
  STEP(jyr_test::connect_sshd_site(page, *sshd, "Web server", root.string(),
                                   {{"web_url", "https://www.example.test/"}, {"web_root", root.string()}}));
  STEP(page.click(row(kRemote, root / "about.html")));
  STEP(press(page.s, kF4));
  STEP(switch_to(page, *editor));
  STEP(page.wait_text(".editor-tabs", "about.html"));
  STEP(wait_true(page, "return (document.querySelector('.editor-body:not([hidden]) .cm-content')?.innerText ?? '').includes('about');",
                 "the remote file is read"));
  STEP(page.wait_text(".editor-body:not([hidden]) .editor-toolbar", "Open live page"));
  STEP(type_at_end(page, "<!-- remote edit -->"));
  STEP(page.ctrl("s"));
  STEP(page.click_button("Confirm save", ".editor-body:not([hidden]) .editor-toolbar"));
  STEP(page.wait_text(".toasts", "Saved about.html"));
  STEP(wait_file(root / "about.html", "<!-- remote edit -->"));
  // Its preview resolves against the live page's folder.
  fs::remove(browser.opened());
  STEP(page.click_button("Preview in browser", ".editor-body:not([hidden]) .editor-toolbar"));
  STEP(wait_file(browser.opened(), "<base href=\"https://www.example.test/\">"));
  for (const std::string theme : {"light", "dark"}) {
    STEP(switch_to(page, main));
    STEP(page.set_theme(theme));
    STEP(switch_to(page, *editor));
    STEP(wait_true(page, with_args("return (document.documentElement.dataset.theme ?? '') === a[0];", {theme}), "editor theme"));
    STEP(page.screenshot("editor_tabs_" + theme + ".png"));
  }

  // Quitting with unsaved work asks first; Cancel keeps both windows and the text.
  STEP(type_at_end(page, "<!-- keep me -->"));
  STEP(page.wait_text("[data-editor-status]", "Unsaved changes"));
  STEP(switch_to(page, main));
  page.command("quit_app");
  STEP(switch_to(page, *editor));
  STEP(page.wait_text(".modal-header", "Unsaved changes"));
  // Both files wait unsaved: the page of the preview and the remote one. The question names both.
  STEP(page.wait_text(".modal-body", "2 files have unsaved changes:"));
  STEP(page.wait_text(".modal-body", "index.html, about.html"));
  STEP(page.screenshot("editor_quit_question.png"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".modal-header"));
  EXPECT_EQ(handles(page).size(), 2u);
  EXPECT_NE(editor_text(page).find("<!-- keep me -->"), std::string::npos);
  // The main window's own close is held the same way.
  STEP(switch_to(page, main));
  (void)page.s.execute("window.close(); return true;");
  STEP(switch_to(page, *editor));
  STEP(page.wait_text(".modal-body", "2 files have unsaved changes:"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".modal-header"));
  EXPECT_EQ(handles(page).size(), 2u);
  // So is the editor window's own close.
  (void)page.s.execute("window.close(); return true;");
  STEP(page.wait_text(".modal-body", "2 files have unsaved changes:"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".modal-header"));
  EXPECT_EQ(handles(page).size(), 2u);
  EXPECT_NE(editor_text(page).find("<!-- keep me -->"), std::string::npos);
}

}  // namespace
