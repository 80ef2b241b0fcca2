#include "core/archive.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace jyr_core::archive {

namespace {

constexpr const char* kTarget = "jyr_core::archive";

constexpr std::string_view kNotAnArchive =
    "not an archive JYR Transfer can extract (.zip, .tar, .tar.gz, .tgz, .tar.bz2, .tar.xz)";
// How many of the refused members an error names.
constexpr std::size_t kNamedMembers = 5;

// One archive format: the endings that name it, how it is unpacked, how it is listed, and the
// characters that separate a member's path components for its tool.
struct Format {
  std::array<std::string_view, 2> endings;
  std::string_view extract;     // {archive} {dest}
  std::string_view list;        // {archive}
  std::string_view separators;  // a bracket expression of grep -E
};

// unzip reads "\" as a separator in archives made on Windows. For tar it is an ordinary
// character, and GNU tar lists names with escapes ("\303\251" for "é"): counting it would refuse
// every archive with such a name.
constexpr std::array<Format, 5> kFormats{{
    {{".zip", ""}, "unzip -o -q {} -d {}", "unzip -Z1 {}", "[/\\]"},
    {{".tar.gz", ".tgz"}, "tar -xzf {} -C {}", "tar -tzf {}", "[/]"},
    {{".tar.bz2", ".tbz2"}, "tar -xjf {} -C {}", "tar -tjf {}", "[/]"},
    {{".tar.xz", ".txz"}, "tar -xJf {} -C {}", "tar -tJf {}", "[/]"},
    {{".tar", ""}, "tar -xf {} -C {}", "tar -tf {}", "[/]"},
}};

Result<const Format*> format_of(std::string_view archive) {
  const std::string lower = unicode::to_lower(archive);
  if (lower.size() >= 4) {
    for (const auto& f : kFormats) {
      for (auto ending : f.endings) {
        if (!ending.empty() && std::string_view(lower).ends_with(ending)) return &f;
      }
    }
  }
  return fail(CoreError::invalid(std::string(kNotAnArchive)));
}

// The absolute normal form of a path given for an archive: a relative path has no folder the
// server would agree on, so it is refused rather than read from some working folder.
Result<std::string> absolute_path(std::string_view path) {
  if (!path.starts_with('/')) return fail(CoreError::invalid(fmt::format("archive paths must be absolute: {}", path)));
  return paths::normalize_remote(path);
}

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

// Runs a command line as run_on_server does; the output on success.
Result<fs::CommandOutput> run_checked(fs::FileSystem& fs, const std::string& command) {
  JYR_INFO(kTarget, "server command: {}", command);
  auto out = fs.run(command);
  if (!out) return fail(std::move(out.error()));
  if (out->exit_status == 0u) return std::move(*out);
  const std::string err = trimmed(out->stderr_text);
  if (out->exit_status == 127u) {
    return fail(CoreError::protocol(fmt::format("the server does not have the tool needed: {}", err)));
  }
  return fail(CoreError::storage(
      fmt::format("the server reported a problem: {}", err.empty() ? trimmed(out->stdout_text) : err)));
}

// Refuses an archive whose listing shows members outside the destination.
Result<void> check_members(fs::FileSystem& fs, std::string_view archive) {
  auto command = unsafe_members_command(archive);
  if (!command) return fail(std::move(command.error()));
  auto out = run_checked(fs, *command);
  if (!out) return fail(std::move(out.error()));
  std::vector<std::string> named;
  std::size_t count = 0;
  std::string_view rest = out->stdout_text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (++count <= kNamedMembers) named.push_back(text::escape_controls(line));
  }
  if (count == 0) return {};
  std::string list = fmt::format("{}", fmt::join(named, ", "));
  if (count > named.size()) list += fmt::format(" and {} more", count - named.size());
  return fail(CoreError::invalid(
      fmt::format("the archive has members that would be written outside the destination folder: {}", list)));
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string compress_command(std::string_view folder, const std::vector<std::string>& names,
                             std::string_view archive, Kind kind) {
  std::string quoted;
  for (const auto& n : names) {
    if (!quoted.empty()) quoted += ' ';
    quoted += shell_quote(n);
  }
  if (kind == Kind::Zip) {
    return fmt::format("cd {} && zip -r -q -y {} -- {}", shell_quote(folder), shell_quote(archive), quoted);
  }
  return fmt::format("tar -czf {} -C {} -- {}", shell_quote(archive), shell_quote(folder), quoted);
}

Result<std::string> extract_command(std::string_view archive, std::string_view dest) {
  auto f = format_of(archive);
  if (!f) return fail(std::move(f.error()));
  return fmt::format(fmt::runtime((*f)->extract), shell_quote(archive), shell_quote(dest));
}

Result<std::string> unsafe_members_command(std::string_view archive) {
  auto f = format_of(archive);
  if (!f) return fail(std::move(f.error()));
  // The lister's own failure keeps its status and its words; grep's "found" and "none" both
  // end in 0, its own failure (2, or 127 without grep) in its status. With -a a name that is no
  // text is still printed, not summed up as a "binary file".
  const std::string_view sep = (*f)->separators;
  return fmt::format(
      "m=$({}) || {{ s=$?; printf '%s\\n' \"$m\"; exit \"$s\"; }}; "
      "printf '%s\\n' \"$m\" | LC_ALL=C grep -a -E -e '^{}' -e '(^|{})\\.\\.({}|$)'; "
      "s=$?; [ \"$s\" -le 1 ] || exit \"$s\"",
      fmt::format(fmt::runtime((*f)->list), shell_quote(archive)), sep, sep, sep);
}

Result<void> run_on_server(fs::FileSystem& fs, const std::string& command) {
  auto out = run_checked(fs, command);
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<std::string> compress(fs::FileSystem& fs, const std::vector<std::string>& paths, std::string_view archive,
                             Kind kind) {
  if (paths.empty()) return fail(CoreError::invalid("nothing selected"));
  std::vector<std::string> items;
  items.reserve(paths.size());
  for (const auto& p : paths) {
    auto a = absolute_path(p);
    if (!a) return fail(std::move(a.error()));
    if (*a == "/") return fail(CoreError::invalid("the root folder cannot be compressed"));
    items.push_back(std::move(*a));
  }
  auto target = absolute_path(archive);
  if (!target) return fail(std::move(target.error()));
  const std::string folder = fs.parent(items.front());
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& item : items) {
    if (fs.parent(item) != folder) return fail(CoreError::invalid("select items from one folder"));
    names.emplace_back(paths::file_name(item));
  }

  std::string made = std::move(*target);
  Kind used = kind;
  if (kind == Kind::Zip) {
    auto probe = fs.run("command -v zip");
    if (!probe || probe->exit_status != 0u) {
      // No zip on the server: the same items as a .tar.gz.
      if (made.ends_with(".zip")) made.resize(made.size() - 4);
      made += ".tar.gz";
      used = Kind::TarGz;
    }
  }
  if (auto r = run_on_server(fs, compress_command(folder, names, made, used)); !r) return fail(std::move(r.error()));
  return made;
}

Result<void> extract(fs::FileSystem& fs, std::string_view archive, std::string_view dest) {
  auto from = absolute_path(archive);
  if (!from) return fail(std::move(from.error()));
  auto into = absolute_path(dest);
  if (!into) return fail(std::move(into.error()));
  auto command = extract_command(*from, *into);
  if (!command) return fail(std::move(command.error()));
  // Nothing is written, not even the destination folder, for an archive that would reach
  // outside it.
  if (auto r = check_members(fs, *from); !r) return r;
  if (auto r = fs.ensure_dir(*into); !r) return r;
  return run_on_server(fs, *command);
}

}  // namespace jyr_core::archive
