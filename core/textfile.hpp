#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/fs.hpp"

// Whole text files for the editor, through any backend: read with checks that the file is
// small, not binary and UTF-8; written back only when nobody changed it since it was opened.
namespace jyr_core::textfile {

// Files up to and including this size can be edited (shown as 5 MB).
inline constexpr std::uint64_t kEditLimit = 5'242'880;

struct TextFile {
  std::string path;                     // as the caller gave it
  std::string content;                  // the text (read); empty in the answer of a write
  std::uint64_t size = 0;               // bytes read, or bytes the upload wrote
  std::optional<std::int64_t> modified; // the backend's modification time, Unix seconds

  friend bool operator==(const TextFile&, const TextFile&) = default;
};

// Reads a plain file of at most kEditLimit bytes as text, byte for byte (line ends and a
// byte-order mark stay). The download stops as soon as more than the limit arrives.
// Errors: NotFound (the path); Invalid "{} is not a file", "{} is too large to edit here
// ({} MB limit). Download it instead.", "{} grew past the edit limit while reading",
// "{} looks like a binary file and can't be edited as text", "{} is not UTF-8 text and can't
// be edited safely"; backend errors unchanged.
Result<TextFile> read_for_edit(fs::FileSystem& fs, std::string_view path);

// Uploads `content` to `path` unless the file there changed since it was opened (its modified
// time or size differ from the expected ones; an absent value skips its check; a missing file
// is simply created), then checks the stored size. Errors: Invalid "{} is not a file",
// "{} was changed on the server after you opened it. Reload it, or save again to overwrite.";
// Transfer "{} disappeared after saving"; Integrity "saved {} bytes but the server reports {};
// the file may be incomplete"; backend errors unchanged.
Result<TextFile> write_checked(fs::FileSystem& fs, std::string_view path, std::string_view content,
                               std::optional<std::int64_t> expected_modified,
                               std::optional<std::uint64_t> expected_size);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace jyr_core::textfile
