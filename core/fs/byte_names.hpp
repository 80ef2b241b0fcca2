#pragma once

// Names and paths that are not UTF-8: every backend answers them as text and takes them back.
//
//   std::string path = fs::text_from_bytes(raw);     // "caf\xE9.txt" from the bytes 63 61 66 E9 ...
//   send_to_server(fs::bytes_from_text(path));       // the server's own bytes again
//
// A server may name a file with any bytes (a Latin-1 "café.txt" is 63 61 66 E9 2E 74 78 74). The
// rest of the program (the database, the page, the queue, folder sync) works with UTF-8 text, so
// a backend turns the bytes it lists into this text form and turns every path it is given back
// into bytes before it reaches the server or the disk. The form is readable and exact:
//
// - well-formed UTF-8 stays as it is;
// - each byte that is not part of well-formed UTF-8 becomes "\x" and two upper-case hex digits;
// - a backslash that would read as such an escape ("\x" and two upper-case hex digits follow it)
//   is itself written "\x5C".
//
// So bytes_from_text(text_from_bytes(b)) == b for all bytes b, and text_from_bytes leaves every
// UTF-8 name without such a backslash unchanged. Text that was never made by text_from_bytes
// (a path the user typed) reads the same way: "\xE9" in it stands for the byte E9.

#include <string>
#include <string_view>

namespace jyr_core::fs {

// The text form of a name or path as the server or the disk gives it.
std::string text_from_bytes(std::string_view bytes);

// The bytes a text form stands for.
std::string bytes_from_text(std::string_view text);

// True when the text holds an escape, that is, when its bytes differ from the text.
bool has_byte_escapes(std::string_view text);

// True when text[i] is the backslash of an escape. Such a backslash is part of a name, never a
// separator: the code that splits paths at '\' as well as '/' passes over it, and the checks of
// names for separators look at the bytes (bytes_from_text) instead.
bool is_byte_escape_at(std::string_view text, std::size_t i);

// True when text[i] separates path components: a '/', or a '\' that is no escape.
bool is_separator_at(std::string_view text, std::size_t i);

}  // namespace jyr_core::fs
