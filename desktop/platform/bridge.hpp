#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The page side of the window, as text: what the pages post to the program, what the program
// answers and the scripts by which it reaches them. The desktop host moves these texts; nothing
// here touches GTK, so the rules are tested on their own.
//
// Page to program, through window.webkit.messageHandlers.jyr.postMessage(...):
//   {cmd: "name", args: "<JSON text of the argument object>"}   answered through the promise with
//        {"ok":true,"value":<reply JSON>} or {"ok":false,"error":<CommandError JSON or text>}
//   {emit: "event-name", payload: "<JSON text>", to?: "label"}   sent to every window, or to the
//                                                                windows of that label only
//   {dialogAnswer: "<JSON text: a path or null>"}                automation mode only: the answer of
//                                                                the next file dialog
//   {dialog: "open"|"save", options: "<JSON text>"}             a file dialog; answered with
//        {"ok":true,"value":"<chosen path>"} or {"ok":true,"value":null} when cancelled. Options:
//        {title, directory (open only), defaultName (save only), filters: [{name, extensions}]}
//   {windowTheme: "system"|"light"|"dark"}                       the window's own appearance
//   {window: "title", text: "..."}                               the page's window: its title;
//   {window: "destroy"}                                          removing it without a close
//   {window: "holdClose"}                                        request; the page decides its
//                                                                window's close requests itself
//   {tooltip: "hide"}                                            hides the window's tooltip (a dialog
//                                                                opened over the element it was for)
// Program to page, run in every window:
//   window.__jyrEvent(name, payload)  window.__jyrChannel(id, base64)  window.__jyrChannelEnd(id)
// (a message of a channel that a page passed to a command goes to that page alone, through
// channel_call_body, and its answer tells whether and when the page took it)
// and, before the page's own scripts, window.__JYR_BOOT__ = {label, registered, platform, automation}.
namespace jyr_transfer_lib::platform::bridge {

// The program's own scheme and the origin of its pages.
inline constexpr std::string_view kScheme = "jyr";
inline constexpr std::string_view kOrigin = "jyr://app";

// The content security policy of the program's pages: scripts only from the program, inline
// styles, images and media also from data URLs, the media scheme and the loop-back media server.
std::string_view content_security_policy();

// The address of a page of the program ("index.html" -> "jyr://app/index.html").
std::string page_url(std::string_view page);
// True for the program's own pages only (calls from anywhere else are refused).
bool is_own_page(std::string_view uri);

struct CommandMessage {
  std::string cmd;
  std::string args_text;
};
struct EmitMessage {
  std::string event;
  std::string payload_text;  // compact JSON, re-written by the program
  std::optional<std::string> to;  // the label of the windows it goes to; every window when none
};
struct DialogAnswerMessage {
  std::optional<std::string> answer;
};
struct DialogRequestMessage {
  bool save = false;  // a save dialog; else an open dialog (a folder one when `directory`)
  std::string title;
  bool directory = false;
  std::string default_name;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  std::string folder;  // "defaultPath": where an open dialog starts
};
struct WindowThemeMessage {
  std::string theme;  // "system", "light" or "dark"
};
struct WindowRequestMessage {
  enum class Op { Title, Destroy, HoldClose } op = Op::Title;
  std::string text;  // the title
};
struct TooltipHideMessage {};
using PageMessage = std::variant<CommandMessage, EmitMessage, DialogAnswerMessage, DialogRequestMessage,
                                 WindowThemeMessage, WindowRequestMessage, TooltipHideMessage>;

// Reads one posted message (given as the JSON text of the posted value). An error text for
// anything that is none of the forms above; an absent `args` is the empty object.
std::variant<PageMessage, std::string> parse_message(std::string_view posted_json);

// The reply text that settles the page's promise, from the dispatcher's JSON text.
std::string reply_ok(std::string_view value_json);
std::string reply_error(std::string_view error_json);

// Event names are plain: letters, digits and "-", "_", ":", "/", ".".
bool valid_event_name(std::string_view name);

// The scripts that reach the pages. `payload_json` must be JSON text (it is a value literal in
// the script); the event name is written as a string literal, the channel id as a number.
std::string event_script(std::string_view name, std::string_view payload_json);
std::string channel_script(std::uint64_t channel_id, std::span<const std::uint8_t> bytes);
std::string channel_end_script(std::uint64_t channel_id);
// The body of the function that hands one message of a page's channel to the page, called with
// the arguments `id` (the channel's number) and `data` (the bytes in base64). It answers what the
// page's window.__jyrChannel answers (false: no such channel; a promise: settled once the page
// has taken the bytes), or false when the page has no bridge.
std::string_view channel_call_body();
std::string boot_script(std::string_view label, const std::vector<std::string>& registered, bool automation);

std::string base64(std::span<const std::uint8_t> bytes);

// The payload of the event "jyr-file-drop" for files dropped on a window: {paths, x, y}, the
// absolute paths of the dropped file: URIs (other URIs are left out); nothing when none is a file.
std::optional<std::string> file_drop_payload(const std::vector<std::string>& uris, int x, int y);

}  // namespace jyr_transfer_lib::platform::bridge
