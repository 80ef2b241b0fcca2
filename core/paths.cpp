#include "core/paths.hpp"

#include <vector>

#include "core/fs/byte_names.hpp"

namespace jyr_core::paths {

std::string_view file_name(std::string_view path) {
  // The backslash of a byte escape (fs::text_from_bytes) belongs to the name.
  std::size_t end = path.size();
  while (end > 0 && fs::is_separator_at(path, end - 1)) --end;
  std::string_view rest = path.substr(0, end);
  std::size_t begin = end;
  while (begin > 0 && !fs::is_separator_at(rest, begin - 1)) --begin;
  return rest.substr(begin);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string parent(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string_view rest = path.substr(0, end);
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(rest.substr(0, slash));
}

Result<void> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(CoreError::path("path contains a NUL byte"));
  return {};
}

Result<std::string> normalize_remote(std::string_view path) {
  if (auto ok = check_no_nul(path); !ok) return fail(ok.error());
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    pos = slash + 1;
  }
  if (stack.empty()) return std::string("/");
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : stack) {
    out += '/';
    out += seg;
  }
  return out;
}

}  // namespace jyr_core::paths
