#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records/profile.hpp"

namespace jyr_transfer_lib::import {

using jyr_core::Profile;
using jyr_core::Result;

// Largest import file that is read at all.
inline constexpr std::uintmax_t kMaxImportBytes = 10'485'760;

// The folder every site of a site-manager import is placed in.
inline constexpr std::string_view kImportedFolder = "Imported from FileZilla";

// Turns a FileZilla site-manager XML export into profiles, one per block between "<Server>" and
// the next "</Server>", in file order (at any depth of folders; a block with no closing tag ends
// the scan). Ids are empty; no secret is read. Fails with `Invalid` "no servers found in the
// FileZilla export" when no block has a Host element.
Result<std::vector<Profile>> parse_site_manager_xml(std::string_view text);

// The trimmed, undecoded text of the first element of a block whose tag starts with `name`, up
// to the next "</name>"; nothing when it is missing, unclosed or self-closing.
std::optional<std::string> tag_text(std::string_view block, std::string_view name);

// Decodes the five predefined XML entities, each once ("&amp;" last); anything else stays.
std::string unescape_xml(std::string_view text);

// FileZilla's server path form ("1 0 4 home 4 user") as a slash-separated path ("/home/user");
// nothing when the text is malformed.
std::optional<std::string> decode_remote_dir(std::string_view text);

// "{} is not an absolute path" (`Path`) unless the path is non-empty and starts with "/".
Result<void> check_absolute(std::string_view path);

// Reads an import file: metadata, the size limit, UTF-8, then site-manager XML (first
// character after white space is "<") or JSON (an object with "profiles" or a bare array).
// The profiles keep the ids they were read with.
Result<std::vector<Profile>> read_profiles_file(const std::string& path);

// The export document: {"format","profiles","version"}, members sorted by name at every level,
// indented by two spaces, no final line break.
Result<std::string> export_document(const std::vector<Profile>& profiles);

// Writes the text to a temporary file beside the target, syncs it and renames it over the target,
// so that a failure leaves an existing file as it was. A symbolic link is followed to its target.
Result<void> write_file_replacing(const std::string& path, std::string_view text);

}  // namespace jyr_transfer_lib::import
