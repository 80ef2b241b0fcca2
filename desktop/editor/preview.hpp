#pragma once

// Handing things to the system opener: an edited page saved for the browser with a <base> tag,
// so that its relative links, pictures and style sheets resolve against its real home, and web
// addresses.
//
// The pages go into a folder of the user's own in the temporary folder,
// "jyr-transfer-preview-{uid}" with mode 0700 (a folder of another user, or a link, is refused),
// each written to a temporary file and renamed into place, so a link planted under the page's
// name is replaced and never followed. Only web pages and SVG pictures are handed to the opener;
// any other name is saved but not opened.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::editor {

// The address relative references resolve against: `base_href` unless it is blank, else the
// file URL of the folder of an absolute `local_path`, else none.
std::optional<std::string> preview_base(const std::optional<std::string>& base_href,
                                        const std::optional<std::string>& local_path);
// The file URL of an absolute folder, its components percent-encoded, with one closing "/".
std::string folder_file_url(std::string_view folder);
// True for names ending (in any case) in .html, .htm, .xhtml or .shtml.
bool is_html_name(std::string_view name);
// The page text with <base href="..."> after its head tag, or in front when it has none; as it
// is when it has a base tag already.
std::string add_base_tag(std::string_view content, std::string_view base);
// The file name a preview is saved under ("preview.html" when the name leaves nothing).
std::string preview_file_name(std::string_view name);
// True for the names the opener is given: web pages and SVG pictures.
bool opens_in_browser(std::string_view file_name);

// The user's own preview folder in `temp`, made when missing; an error when it cannot be made
// or is not the user's own folder.
jyr_core::Result<std::string> preview_folder(const std::string& temp);
// Writes `text` as `file_name` in the folder through a temporary file and a rename.
jyr_core::Result<std::string> write_preview(const std::string& folder, const std::string& file_name,
                                            std::string_view text);

jyr_core::Result<jyr_core::Json> preview_in_browser(AppState& state, std::string name, std::string content,
                                                    std::optional<std::string> base_href,
                                                    std::optional<std::string> local_path);
jyr_core::Result<jyr_core::Json> open_url(AppState& state, std::string url);

}  // namespace jyr_transfer_lib::editor
