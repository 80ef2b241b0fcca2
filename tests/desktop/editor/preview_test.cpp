// Browser preview and opening addresses: the base address, the <base> tag, the saved file's name,
// the user's own preview folder, and what the opener is given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/editor/editor.hpp"
#include "desktop/editor/preview.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/env_var.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace editor = jyr_transfer_lib::editor;
namespace fs = std::filesystem;
using jyr_core::Json;

// A live folder that is not blank wins and is returned unchanged; otherwise the base is the folder
// of the local file as a file address, and there is none when that path is relative or names no
// file.
TEST(PreviewBase, FromTheLiveFolderOrTheLocalFolder) {
  using O = std::optional<std::string>;
  EXPECT_EQ(editor::preview_base(O("   "), O("/home/me/My Site/index.html")), "file:///home/me/My%20Site/");
  // Blanks are only looked at to decide whether the value is empty, so the surrounding spaces are
  // still in the result.
  EXPECT_EQ(editor::preview_base(O("  https://x.test/a/ "), O("/a/b.html")), "  https://x.test/a/ ");
  EXPECT_EQ(editor::preview_base(std::nullopt, O("index.html")), std::nullopt);
  EXPECT_EQ(editor::preview_base(std::nullopt, O("/index.html")), "file:///");
  EXPECT_EQ(editor::preview_base(std::nullopt, O("/")), std::nullopt);
  EXPECT_EQ(editor::preview_base(std::nullopt, std::nullopt), std::nullopt);
  // The file name is dropped, then empty and "." parts, but ".." is kept and not resolved. The
  // characters #, % and ? become %23, %25 and %3F, since they would otherwise change how the
  // address is read.
  EXPECT_EQ(editor::preview_base(std::nullopt, O("//a/./b//../c#%?/x.html")), "file:///a/b/../c%23%25%3F/");
  // Escaping works on UTF-8 bytes, so the one letter é gives two escapes, %C3%A9.
  EXPECT_EQ(editor::folder_file_url("/caf\xC3\xA9/{x}"), "file:///caf%C3%A9/%7Bx%7D/");
}

TEST(PreviewBase, TheTagGoesAfterTheHeadTagOrInFront) {
  const std::string tag = R"(<base href="https://x/">)";
  EXPECT_EQ(editor::add_base_tag("<HTML><HEAD lang=en><title>t</title>", "https://x/"),
            "<HTML><HEAD lang=en>" + tag + "<title>t</title>");
  // The tag name has to end after "head", so <header> does not count and the tag goes in front of
  // the text.
  EXPECT_EQ(editor::add_base_tag("<header>x</header>", "https://x/"), tag + "<header>x</header>");
  // A head tag that is never closed offers no place after it, so this also falls back to the
  // front.
  EXPECT_EQ(editor::add_base_tag("text <head", "https://x/"), tag + "text <head");
  EXPECT_EQ(editor::add_base_tag("<head\n>", "https://x/"), "<head\n>" + tag);
  // A page that already has a base tag, in either case, is left as it is.
  EXPECT_EQ(editor::add_base_tag("<head><BASE href=y>", "https://x/"), "<head><BASE href=y>");
  // The ampersand is escaped even where it already starts an entity, so &amp; becomes &amp;amp;.
  // Quotes and < are escaped too, while > and ' can stay inside a double-quoted value.
  EXPECT_EQ(editor::add_base_tag("<head>", "a\"b&amp;<c>'"), R"(<head><base href="a&quot;b&amp;amp;&lt;c>'">)");
}

TEST(PreviewNames, TheLastComponentCleaned) {
  // Only the part after the last slash is kept, so the name cannot lead out of the folder; the
  // colon and question mark each become an underscore.
  EXPECT_EQ(editor::preview_file_name("../../etc/we:ird?.html"), "we_ird_.html");
  // Dots and spaces are trimmed from both ends; when nothing is left, the fallback name is used.
  EXPECT_EQ(editor::preview_file_name("..."), "preview.html");
  EXPECT_EQ(editor::preview_file_name(""), "preview.html");
  EXPECT_EQ(editor::preview_file_name("a/.."), "preview.html");
  EXPECT_EQ(editor::preview_file_name("//"), "preview.html");
  EXPECT_EQ(editor::preview_file_name(" . page.html . "), "page.html");
  // The trailing slash is ignored. The bytes C2 85 are one control character and give one
  // underscore, not two, while the accented letters stay.
  EXPECT_EQ(editor::preview_file_name("d/\xC3\xA9t\xC3\xA9\xC2\x85.html/"), "\xC3\xA9t\xC3\xA9_.html");
  EXPECT_TRUE(editor::is_html_name("A.HTM"));
  EXPECT_FALSE(editor::is_html_name("a.htmx"));
  EXPECT_FALSE(editor::is_html_name("htm"));
}

// The member order matters: tmpdir points TMPDIR at tmp before the app is built, so previews land
// in the test's own folder. The expected folder name ends with the effective user id, which keeps
// users apart.
struct Preview : testing::Test {
  jyr_test::TempDir tmp{"jyr-preview-tmp"};
  jyr_test::EnvVar tmpdir{"TMPDIR", tmp.path().string()};
  jyr_test::TestApp app{std::make_shared<jyr_transfer_lib::AppState>()};
  void SetUp() override { editor::register_editor(app.app); }
  fs::path folder() const { return tmp.path() / ("jyr-transfer-preview-" + std::to_string(::geteuid())); }
  jyr_test::CommandAnswer preview(Json args) { return jyr_test::call_command(app.app, "preview_in_browser", args); }
};

TEST_F(Preview, APageIsSavedWithItsBaseInTheUsersOwnFolderAndOpened) {
  auto r = preview({{"name", "site/index.html"}, {"content", "<html><head></head></html>"}, {"baseHref", "https://x.test/"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, (folder() / "index.html").string());
  EXPECT_EQ(jyr_test::read_file(folder() / "index.html"), R"(<html><head><base href="https://x.test/"></head></html>)");
  struct stat st {};
  // lstat looks at the entry itself, so a link would not be mistaken for the folder it points to.
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(app.host.opened_urls(), std::vector<std::string>{(folder() / "index.html").string()});
  // A text file is saved as it is, and not handed to the opener.
  r = preview({{"name", "notes.txt"}, {"content", "plain"}, {"baseHref", "https://x.test/"}});
  // The reply is an error although the file was written: only the opening was refused. The text
  // also shows no base tag, even though baseHref was given.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  EXPECT_EQ(r.value["message"], "Could not open your browser (only web pages and SVG pictures are opened for a preview). "
                                "The preview was saved to " + (folder() / "notes.txt").string());
  EXPECT_EQ(jyr_test::read_file(folder() / "notes.txt"), "plain");
  EXPECT_EQ(app.host.opened_urls().size(), 1u);
}

TEST_F(Preview, ALinkPlantedUnderThePageNameIsReplacedNotFollowed) {
  ASSERT_TRUE(preview({{"name", "a.html"}, {"content", "one"}}).ok);
  jyr_test::TempDir elsewhere{"jyr-preview-victim"};
  jyr_test::write_file(elsewhere / "victim", "keep");
  // The first preview created the folder and the page; the page has to go before a link can take
  // its name.
  fs::remove(folder() / "a.html");
  fs::create_symlink(elsewhere / "victim", folder() / "a.html");
  ASSERT_TRUE(preview({{"name", "a.html"}, {"content", "two"}}).ok);
  // The target keeps its text and the name is a regular file again, so the save replaced the link
  // instead of writing through it.
  EXPECT_EQ(jyr_test::read_file(elsewhere / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(folder() / "a.html"));
  EXPECT_EQ(jyr_test::read_file(folder() / "a.html"), "two");
}

TEST_F(Preview, AFolderThatIsALinkOrTooOpenIsNotUsedAsItIs) {
  jyr_test::TempDir elsewhere{"jyr-preview-link"};
  // The link is in place before the first preview, so the command meets it where it would
  // otherwise create its folder.
  fs::create_directory_symlink(elsewhere.path(), folder());
  auto r = preview({{"name", "a.html"}, {"content", "x"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "Could not prepare the preview: " + folder().string() + " is not a folder of this user's own");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Removes just the link, which frees the name for a real folder.
  fs::remove(folder());
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms::all);
  ASSERT_TRUE(preview({{"name", "a.html"}, {"content", "x"}}).ok);
  // A folder of the user's own with mode 0777 is accepted, but it is narrowed to 0700 instead of
  // being used as found.
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Preview, OpenUrlTakesOnlyWebAddresses) {
  auto r = jyr_test::call_command(app.app, "open_url", {{"url", "  HTTPS://Example.TEST/A  "}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(jyr_test::call_command(app.app, "open_url", {{"url", "http://"}}).ok);
  EXPECT_EQ(app.host.opened_urls(), (std::vector<std::string>{"HTTPS://Example.TEST/A", "http://"}));
  for (const char* url : {"file:///etc/passwd", "mailto:a@b", "ftp://x", "example.com", "javascript:alert(1)"}) {
    r = jyr_test::call_command(app.app, "open_url", {{"url", url}});
    ASSERT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value["message"], "invalid input: Only http:// and https:// addresses can be opened.") << url;
  }
  // The count is still 2 after five refusals, so none of those addresses reached the opener.
  EXPECT_EQ(app.host.opened_urls().size(), 2u);
}

}  // namespace
