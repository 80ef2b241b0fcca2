/*
 * Checks the text protocol between the page and the program. In one direction parse_message turns
 * a posted JSON text into a typed message or an error text; in the other, small functions build
 * the replies and the scripts that hand events, byte chunks and start-up facts to the page. The
 * expected strings are compared character by character, so a change in key order or spacing fails
 * here too. The last test covers the store that holds one shared object per type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/platform/bridge.hpp"
#include "desktop/platform/managed.hpp"

namespace {

namespace bridge = jyr_transfer_lib::platform::bridge;
using Json = nlohmann::ordered_json;

// The arguments travel as a JSON text inside the JSON message, so only the outer quoting is
// removed here.
TEST(Bridge, CommandMessageKeepsTheArgumentTextAsThePageWroteIt) {
  // A key given twice must reach the dispatcher's strict reader, not be folded by a parse here.
  auto m = bridge::parse_message(R"({"cmd":"delete_profile","args":"{\"id\":\"a\",\"id\":\"b\"}"})");
  ASSERT_TRUE(std::holds_alternative<bridge::PageMessage>(m));
  auto& c = std::get<bridge::CommandMessage>(std::get<bridge::PageMessage>(m));
  EXPECT_EQ(c.cmd, "delete_profile");
  EXPECT_EQ(c.args_text, R"({"id":"a","id":"b"})");
}

TEST(Bridge, MessagesThatAreNoneOfTheFormsAreRefused) {
  struct Case {
    const char* posted;
    const char* error;
  };
  // Each message breaks one rule and must give exactly its own error. Some are valid JSON of the
  // wrong kind: the dialog answer "7" parses, but to a number, and the filter is an object that
  // lacks its extensions.
  const Case cases[] = {
      {"not json", "the message is not JSON"},
      {"[1]", "the message is not an object"},
      {R"({"cmd":7})", "the command name is not a text"},
      {R"({"cmd":""})", "the command name is not a text"},
      {R"({"cmd":"x","args":{"a":1}})", "the arguments are not JSON text"},
      {R"({"emit":"bad name"})", "the event name is not valid"},
      {R"({"emit":"ok","payload":"{"})", "the event payload is not JSON"},
      {R"({"dialogAnswer":"7"})", "the dialog answer is neither a path nor null"},
      {R"({"other":1})", "the message is neither a command nor an event"},
      {R"({"dialog":"pick"})", "the dialog is neither open nor save"},
      {R"({"dialog":"open","options":"{\"filters\":[{\"name\":\"JSON\"}]}"})",
       "a dialog filter needs a name and a list of extensions"},
      {R"({"dialog":"save","options":"{\"title\":3}"})", "the dialog options are not texts"},
      {R"({"windowTheme":"blue"})", "the window theme is none of system, light and dark"},
      {R"({"tooltip":"show"})", "the tooltip message is not hide"},
  };
  for (const auto& c : cases) {
    auto m = bridge::parse_message(c.posted);
    // The result holds either a message or an error text, so a wrongly accepted input stops the
    // test here, before std::get would throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(m)) << c.posted;
    EXPECT_EQ(std::get<std::string>(m), c.error) << c.posted;
  }
}

TEST(Bridge, FileDialogRequestCarriesItsTitleFiltersAndKind) {
  auto m = bridge::parse_message(
      R"({"dialog":"open","options":"{\"title\":\"Import sites\",\"filters\":[{\"name\":\"Site exports\",\"extensions\":[\"json\",\"xml\"]}]}"})");
  // Options are again a JSON text within the message. Each filter becomes a pair of its name and
  // its list of extensions.
  ASSERT_TRUE(std::holds_alternative<bridge::PageMessage>(m)) << std::get<std::string>(m);
  auto& d = std::get<bridge::DialogRequestMessage>(std::get<bridge::PageMessage>(m));
  EXPECT_FALSE(d.save);
  EXPECT_EQ(d.title, "Import sites");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].first, "Site exports");
  EXPECT_EQ(d.filters[0].second, (std::vector<std::string>{"json", "xml"}));
  auto s = bridge::parse_message(R"({"dialog":"save","options":"{\"defaultName\":\"jyr-transfer-sites.json\"}"})");
  auto& save = std::get<bridge::DialogRequestMessage>(std::get<bridge::PageMessage>(s));
  EXPECT_TRUE(save.save);
  EXPECT_EQ(save.default_name, "jyr-transfer-sites.json");
  // With "directory" set, the open dialog picks a folder, and defaultPath arrives in the field
  // named folder.
  auto f = bridge::parse_message(R"({"dialog":"open","options":"{\"directory\":true,\"defaultPath\":\"/home/ann/site\"}"})");
  auto& folder = std::get<bridge::DialogRequestMessage>(std::get<bridge::PageMessage>(f));
  EXPECT_TRUE(folder.directory);
  EXPECT_EQ(folder.folder, "/home/ann/site");
}

// The payload is parsed and written out again, which is why the blanks in "{\"tabId\": 3 }"
// disappear. What event_script places in the script is therefore one complete JSON value and
// cannot carry further statements.
TEST(Bridge, EventPayloadIsRewrittenSoTheScriptGetsOnlyAValue) {
  auto m = bridge::parse_message(R"({"emit":"editor-saved","payload":"{\"tabId\": 3 }"})");
  auto& e = std::get<bridge::EmitMessage>(std::get<bridge::PageMessage>(m));
  EXPECT_EQ(e.event, "editor-saved");
  EXPECT_EQ(e.payload_text, R"({"tabId":3})");
  EXPECT_EQ(bridge::event_script("editor-saved", e.payload_text),
            R"(window.__jyrEvent&&window.__jyrEvent("editor-saved",{"tabId":3});)");
}

// The text is inserted as it is, so it must already be JSON. An error may be a quoted string or an
// object; both end up under "error".
TEST(Bridge, RepliesWrapTheDispatcherText) {
  EXPECT_EQ(bridge::reply_ok(R"({"version":"0.3.7"})"), R"({"ok":true,"value":{"version":"0.3.7"}})");
  EXPECT_EQ(bridge::reply_error(R"("Command x not found")"), R"({"ok":false,"error":"Command x not found"})");
  auto parsed = Json::parse(bridge::reply_error(R"({"code":"INVALID_INPUT","message":"m","retryable":false})"));
  EXPECT_EQ(parsed["error"]["code"], "INVALID_INPUT");
}

// Scheme and host must both match in full. "app.evil" begins with the right host name, so a prefix
// comparison would wrongly accept it.
TEST(Bridge, OnlyTheProgramsOwnPagesCount) {
  EXPECT_TRUE(bridge::is_own_page("jyr://app/index.html"));
  EXPECT_TRUE(bridge::is_own_page(bridge::page_url("/index.html")));
  EXPECT_FALSE(bridge::is_own_page("jyr://app.evil/index.html"));
  EXPECT_FALSE(bridge::is_own_page("jyr://other/index.html"));
  EXPECT_FALSE(bridge::is_own_page("https://app/index.html"));
  EXPECT_FALSE(bridge::is_own_page("about:blank"));
}

TEST(Bridge, ChannelChunksAreBase64AndIdsAreNumbers) {
  // Four bytes show both base64 cases: 00 61 ff fill one group, "AGH/", and the remaining 22 gives
  // "Ig==" with padding. The quote and the zero byte would not survive as plain script text.
  const std::uint8_t bytes[] = {0, 'a', 0xff, '"'};
  EXPECT_EQ(bridge::base64(bytes), "AGH/Ig==");
  EXPECT_EQ(bridge::channel_script(7, bytes), R"(window.__jyrChannel&&window.__jyrChannel(7,"AGH/Ig==");)");
  EXPECT_EQ(bridge::channel_end_script(7), R"(window.__jyrChannelEnd&&window.__jyrChannelEnd(7);)");
}

// The whole script is compared, so the order of the keys and of the registered commands is fixed
// as well.
TEST(Bridge, BootFactsNameTheWindowAndTheRegisteredCommands) {
  std::string s = bridge::boot_script("editor", {"app_info", "get_logs"}, false);
  EXPECT_EQ(s, R"(window.__JYR_BOOT__={"label":"editor","registered":["app_info","get_logs"],"platform":"linux","automation":false};)");
}

TEST(Bridge, DroppedFilesBecomeAbsolutePathsAndOtherUrisAreLeftOut) {
  // "%20" is decoded to a blank, and the web address is dropped without failing the rest. If no
  // file is left, there is no payload at all, as the last check shows.
  auto p = bridge::file_drop_payload({"file:///home/u/a%20b.txt", "https://example.org/x", "file:///tmp/dir"}, 10, 20);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, R"({"paths":["/home/u/a b.txt","/tmp/dir"],"x":10,"y":20})");
  EXPECT_FALSE(bridge::file_drop_payload({"https://example.org/x"}, 0, 0));
}

// A type that was never registered gives a null pointer. The second registration is refused and
// the first object stays, so pointers handed out earlier keep referring to the current one.
TEST(ManagedStates, ATypeIsRegisteredOnce) {
  jyr_transfer_lib::platform::ManagedStates states;
  EXPECT_EQ(states.get<int>(), nullptr);
  EXPECT_TRUE(states.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(states.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*states.get<int>(), 1);
}

}  // namespace
