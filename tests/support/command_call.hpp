#pragma once

// Calls a registered command through the dispatcher, as the page does, and waits (at most 10 s)
// for its reply:
//
//   auto r = jyr_test::call_command(app, "forget_host", {{"host", "h"}, {"port", 22}});
//   EXPECT_TRUE(r.ok) << r.text;      // r.value: the reply, or the CommandError object
//   auto t = jyr_test::call_command_text(app, "forget_host", R"({"host":"h","port":22})");

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app_handle.hpp"

namespace jyr_test {

struct CommandAnswer {
  bool ok = false;
  bool answered = false;
  std::string text;    // the reply's JSON text (a plain text for an argument refusal)
  jyr_core::Json value;  // the parsed reply, null when the text is no JSON
};

CommandAnswer call_command(jyr_transfer_lib::AppHandle& app, const std::string& name,
                           jyr_core::Json args = jyr_core::Json::object());
// The same with the argument text as it would come from the page (keys twice, bad syntax, ...).
CommandAnswer call_command_text(jyr_transfer_lib::AppHandle& app, const std::string& name, std::string args_text,
                                const std::string& window = "");
// The same as the page of the window of that label makes it.
CommandAnswer call_command_from(jyr_transfer_lib::AppHandle& app, const std::string& window, const std::string& name,
                                jyr_core::Json args = jyr_core::Json::object());

// The member `key` of each element of a reply's list: its text when it is a string, else its JSON.
std::vector<std::string> field_of_each(const jyr_core::Json& list, const char* key);

}  // namespace jyr_test
