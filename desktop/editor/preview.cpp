/*
 * Saves an edited page where the browser can read it and hands files and web addresses to the
 * system opener. preview_in_browser runs the steps in order: find the base address, insert it into
 * HTML, prepare the private folder, clean the file name, write the file and open it. The helpers
 * for folder and file return errors as results, and the command turns them into rejections with a
 * full sentence for the user.
 */
#include "desktop/editor/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/editor/editor.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::editor {

namespace {

// Changes ASCII letters only and keeps the length, so add_base_tag can use positions found in the
// lower-case copy on the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  std::string lower = ascii_lower(name);
  for (auto e : endings)
    if (std::string_view(lower).ends_with(e)) return true;
  return false;
}

// The components of a slash-separated path without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The bound includes the size itself: after a closing slash one empty part is looked at and
  // skipped. "/a//b/./" gives a and b; ".." is kept as a component.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view c = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// The percent sign is encoded too, so a folder really named "a%20b" becomes "a%2520b" and is not
// read as "a b". A bare # or ? would end the path part of the URL.
bool encoded_in_url(unsigned char b) {
  if (b <= 0x1F || b >= 0x7F) return true;
  return std::string_view(" \"#%/<>?\\`{}").find(static_cast<char>(b)) != std::string_view::npos;
}

std::string system_text(int err) { return std::strerror(err); }

[[noreturn]] void refuse(std::string message) { throw commands::CommandRejection(invalid_input(std::move(message))); }

}  // namespace

std::string folder_file_url(std::string_view folder) {
  std::string url = "file://";
  for (auto c : components(folder)) {
    url += '/';
    for (char ch : c) {
      auto b = static_cast<unsigned char>(ch);
      if (encoded_in_url(b)) url += fmt::format("%{:02X}", b);
      else url += ch;
    }
  }
  url += '/';
  return url;
}

std::optional<std::string> preview_base(const std::optional<std::string>& base_href,
                                        const std::optional<std::string>& local_path) {
  if (base_href && !jyr_core::text::trim_unicode(*base_href).empty()) return *base_href;
  if (!local_path || local_path->empty() || local_path->front() != '/') return std::nullopt;
  auto parts = components(*local_path);
  if (parts.empty()) return std::nullopt;  // the root has no parent
  std::string folder;
  // Stops before the last component, the file itself: "/srv/www/a.html" leaves "/srv/www", while
  // "/a.html" leaves nothing and falls back to "/" below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder += '/';
    folder += parts[i];
  }
  return folder_file_url(folder.empty() ? "/" : folder);
}

bool is_html_name(std::string_view name) { return ends_with_any(name, {".html", ".htm", ".xhtml", ".shtml"}); }

bool opens_in_browser(std::string_view file_name) {
  return ends_with_any(file_name, {".html", ".htm", ".xhtml", ".shtml", ".svg"});
}

std::string add_base_tag(std::string_view content, std::string_view base) {
  std::string lower = ascii_lower(content);
  if (lower.find("<base ") != std::string::npos || lower.find("<base>") != std::string::npos) return std::string(content);
  // Escaping keeps the address inside the quoted attribute; a bare quote would end it early.
  std::string escaped;
  for (char c : base) {
    if (c == '&') escaped += "&amp;";
    else if (c == '"') escaped += "&quot;";
    else if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  std::string tag = "<base href=\"" + escaped + "\">";
  std::size_t from = 0;
  while (true) {
    std::size_t at = lower.find("<head", from);
    if (at == std::string::npos) break;
    std::size_t after = at + 5;
    // The character after "<head" tells the tag from longer names: "<header>" goes on with "e", so
    // the search continues behind it.
    if (after < lower.size() && std::string_view(">  \t\n\r").find(lower[after]) != std::string_view::npos) {
      std::size_t close = lower.find('>', at);
      if (close == std::string::npos) break;
      std::string out(content.substr(0, close + 1));
      out += tag;
      out += content.substr(close + 1);
      return out;
    }
    from = after;
  }
  return tag + std::string(content);
}

// Only the last component is kept, so the result cannot point outside the preview folder:
// "site/a:b.html" becomes "a_b.html".
std::string preview_file_name(std::string_view name) {
  auto parts = components(name);
  if (parts.empty() || parts.back() == "..") return "preview.html";
  std::string_view last = parts.back();
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    auto seq = jyr_core::text::utf8_sequence_at(last, i);
    // A malformed byte counts as a sequence of one, so the loop moves on; a well-formed character
    // is copied whole.
    std::size_t n = seq.well_formed() ? seq.length : 1;
    auto b = static_cast<unsigned char>(last[i]);
    // Control characters U+0080 to U+009F are the byte C2 followed by 80 to 9F; both bytes
    // together become one underscore.
    bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(last[i + 1]) <= 0x9F;
    if (b <= 0x1F || b == 0x7F || c1 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(b)) != std::string_view::npos)
      out += '_';
    else
      out.append(last.substr(i, n));
    i += n;
  }
  // Trimmed after the replacement. The result never starts with a dot, so it cannot equal the
  // temporary name in write_preview, which does.
  std::size_t start = out.find_first_not_of(". ");
  if (start == std::string::npos) return "preview.html";
  std::size_t end = out.find_last_not_of(". ");
  return out.substr(start, end - start + 1);
}

jyr_core::Result<std::string> preview_folder(const std::string& temp) {
  std::error_code ec;
  // An error here is ignored because the mkdir below fails as well and reports it.
  std::filesystem::create_directories(temp, ec);
  std::string dir = fmt::format("{}/jyr-transfer-preview-{}", temp, ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return jyr_core::fail(jyr_core::CoreError::storage(system_text(errno)));
  // The checks below use this descriptor, not the path, so they judge the very folder that was
  // opened even if the name is swapped meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return jyr_core::fail(jyr_core::CoreError::storage(fmt::format("{} is not a folder of this user's own", dir)));
    return jyr_core::fail(jyr_core::CoreError::storage(system_text(err)));
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  // Rights for group and others are taken away, but only once the owner has matched: mode 0755
  // masked with 077 leaves 055, so it is set to 0700.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) return jyr_core::fail(jyr_core::CoreError::storage(fmt::format("{} is not a folder of this user's own", dir)));
  return dir;
}

jyr_core::Result<std::string> write_preview(const std::string& folder, const std::string& file_name,
                                            std::string_view text) {
  // The file steps below are relative to this descriptor, so the temporary file and the rename
  // stay in the same folder.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return jyr_core::fail(jyr_core::CoreError::storage(system_text(errno)));
  std::string temp = "." + file_name + "." + jyr_core::ids::new_uuid_v4().substr(0, 8) + ".part";
  // O_EXCL fails on a name that exists already, so the text goes into a file made by this call.
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved before the close, which may change errno.
    int err = errno;
    ::close(dir);
    return jyr_core::fail(jyr_core::CoreError::storage(system_text(err)));
  }
  int err = 0;
  for (std::size_t done = 0; done < text.size() && err == 0;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes on from where it stopped. A write of zero bytes becomes EIO, since
    // repeating it could loop forever.
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // Close can still report a write error; it counts unless an earlier one is held. The rename
  // comes after it, so a page that failed to write does not replace the previous preview.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, file_name.c_str()) != 0) err = errno;
  if (err != 0) ::unlinkat(dir, temp.c_str(), 0);
  ::close(dir);
  if (err != 0) return jyr_core::fail(jyr_core::CoreError::storage(system_text(err)));
  return folder + "/" + file_name;
}

jyr_core::Result<jyr_core::Json> preview_in_browser(AppState& state, std::string name, std::string content,
                                                    std::optional<std::string> base_href,
                                                    std::optional<std::string> local_path) {
  auto base = preview_base(base_href, local_path);
  // An SVG picture is opened but gets no base tag, which belongs to HTML.
  std::string page = is_html_name(name) && base ? add_base_tag(content, *base) : std::move(content);
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec || temp.empty()) temp = "/tmp";
  auto folder = preview_folder(temp);
  if (!folder) refuse("Could not prepare the preview: " + folder.error().text());
  std::string file = preview_file_name(name);
  auto path = write_preview(*folder, file, page);
  if (!path) refuse("Could not prepare the preview: " + path.error().text());
  // Tested after the write so that the refusal can name the saved file, and on the cleaned name
  // because that is the one the opener gets.
  if (!opens_in_browser(file))
    refuse(fmt::format("Could not open your browser ({}). The preview was saved to {}",
                       "only web pages and SVG pictures are opened for a preview", *path));
  if (auto r = state.app->host().open_url(*path); !r)
    refuse(fmt::format("Could not open your browser ({}). The preview was saved to {}", error_text(r.error()), *path));
  return jyr_core::Json(*path);
}

jyr_core::Result<jyr_core::Json> open_url(AppState& state, std::string url) {
  std::string trimmed(jyr_core::text::trim_unicode(url));
  std::string lower = ascii_lower(trimmed);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return jyr_core::fail(jyr_core::CoreError::invalid("Only http:// and https:// addresses can be opened."));
  if (auto r = state.app->host().open_url(trimmed); !r) refuse("Could not open your browser: " + error_text(r.error()));
  return jyr_core::Json(nullptr);
}

}  // namespace jyr_transfer_lib::editor
