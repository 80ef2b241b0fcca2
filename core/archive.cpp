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
  std::string_view tar_filter;  // tar's option letter for the compression, empty for a zip
};

// unzip reads "\" as a separator in archives made on Windows. For tar it is an ordinary
// character, and GNU tar lists names with escapes ("\303\251" for "é"): counting it would refuse
// every archive with such a name.
constexpr std::array<Format, 5> kFormats{{
    {{".zip", ""}, "unzip -o -q {} -d {}", "unzip -Z1 {}", "[/\\]", ""},
    {{".tar.gz", ".tgz"}, "tar -xzf {} -C {}", "tar -tzf {}", "[/]", "z"},
    {{".tar.bz2", ".tbz2"}, "tar -xjf {} -C {}", "tar -tjf {}", "[/]", "j"},
    {{".tar.xz", ".txz"}, "tar -xJf {} -C {}", "tar -tJf {}", "[/]", "J"},
    {{".tar", ""}, "tar -xf {} -C {}", "tar -tf {}", "[/]", ""},
}};

// The server-side check of an archive's links, in three steps joined by pipes:
//  1. awk reads the listing and prints one record a line: P{folder} for every folder a member is
//     written into (once each), W{name}\t{target} for a symbolic link, H{name}\t{target} for a hard
//     link, Z{name}\t{unzip pattern} for a zip link whose target is the member's content, L{name}\t?
//     for a link that cannot be read unambiguously, and "." when it has read everything. Names are
//     written with "\\", "\n" and "\t" escaped, so each record is one line.
//  2. The shell turns P into E{folder} when that folder already exists in the destination as a link
//     that leads to a folder outside it (the tools would write through it), and Z into W with the
//     target unzip prints.
//  3. awk resolves each link's target from the link's own folder (a hard link's from the top) and
//     prints L{name}\t{target} for those that leave the destination; F when step 1 did not finish.
// GNU tar lists names in C quoting, so every name and target is read exactly; another tar (no
// --quoting-style) is listed plainly, and a link line holding " -> " twice is refused as unreadable.
constexpr std::string_view kLinksParse = R"AWK(
function esc(s,   r, i, c) {
  if (s !~ /[\\\n\t]/) return s
  r = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\") r = r "\\\\"; else if (c == "\n") r = r "\\n"; else if (c == "\t") r = r "\\t"; else r = r c
  }
  return r
}
function unquote(s,   r, i, c, v, k) {
  r = ""; i = 1
  while (i <= length(s)) {
    c = substr(s, i, 1)
    if (c == "\"" && quoted) { rest = substr(s, i + 1); return r }
    if (c == "\\") {
      i++; c = substr(s, i, 1)
      if (c ~ /[0-7]/) {
        v = 0
        for (k = 0; k < 3 && c ~ /[0-7]/; k++) { v = v * 8 + index("01234567", c) - 1; i++; c = substr(s, i, 1) }
        r = r sprintf("%c", v)
        continue
      }
      if (c == "n") c = "\n"; else if (c == "t") c = "\t"; else if (c == "r") c = "\r"
      else if (c == "a") c = "\007"; else if (c == "b") c = "\010"; else if (c == "f") c = "\014"; else if (c == "v") c = "\013"
    }
    r = r c; i++
  }
  rest = ""
  return r
}
function folders(name, whole,   n, parts, i, m, p) {
  n = split(name, parts, "/"); m = 0
  for (i = 1; i <= n; i++) if (parts[i] != "" && parts[i] != ".") comps[++m] = parts[i]
  if (!whole) m--
  p = ""
  for (i = 1; i <= m; i++) {
    p = i == 1 ? comps[1] : p "/" comps[i]
    if (!(p in seen)) { seen[p] = 1; print "P" esc(p) }
  }
}
function member(type, name, target) {
  folders(name, type == "d" || name ~ /\/$/)
  if (type == "l") print "W" esc(name) "\t" esc(target)
  else if (type == "h") { folders(target, 0); print "H" esc(name) "\t" esc(target) }
}
function pattern(s,   r, i, c) {
  r = ""
  for (i = 1; i <= length(s); i++) { c = substr(s, i, 1); if (c ~ /[][*?\\]/) r = r "\\"; r = r c }
  return r
}
kind == "gnu" {
  q = index($0, "\""); if (!q) next
  quoted = 1; name = unquote(substr($0, q + 1)); target = ""
  if (substr(rest, 1, 5) == " -> \"") target = unquote(substr(rest, 6))
  else if (substr(rest, 1, 10) == " link to \"") target = unquote(substr(rest, 11))
  member(substr($0, 1, 1), name, target)
  next
}
kind == "tar" {
  if (!match($0, /^[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ /)) next
  quoted = 0; line = substr($0, RLENGTH + 1); type = substr($0, 1, 1); target = ""
  if (type == "l" && (i = index(line, " -> "))) {
    target = substr(line, i + 4); line = substr(line, 1, i - 1)
    if (index(target, " -> ")) { print "L" esc(line) "\t?"; next }
  }
  else if ((i = index(line, " link to "))) { type = "h"; target = unquote(substr(line, i + 9)); line = substr(line, 1, i - 1) }
  if (type == "l") target = unquote(target)
  member(type, unquote(line), target)
  next
}
kind == "zip" {
  if (!match($0, /^[^ ]+ +[^ ]+ +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ /) || length($1) != 10) next
  name = substr($0, RLENGTH + 1); type = substr($0, 1, 1)
  folders(name, type == "d" || name ~ /\/$/)
  # zipinfo shows a control character as ^X, and unzip leaves it out of the name it writes.
  plain = name; if (gsub(/\^[@-_]/, "", plain)) folders(plain, type == "d" || plain ~ /\/$/)
  count[name]++
  if (type == "l") { links++; link[links] = name; size[links] = $4 + 0 }
  next
}
END {
  for (i = 1; i <= links; i++) {
    n = link[i]
    if (count[n] > 1 || size[i] > 4096) print "L" esc(n) "\t?"
    else print "Z" esc(n) "\t" esc(pattern(n))
  }
  print "."
}
)AWK";

constexpr std::string_view kLinksCheck = R"SH(
D=$(cd -P -- "$d" 2>/dev/null && pwd -P) || D=
tab=$(printf '\t')
nl='
'
printf '%s\n' "$m" | LC_ALL=C awk -v kind="$k" "$parse" | while IFS= read -r l; do
  case $l in
  P*)
    [ -n "$D" ] && [ "$D" != / ] || continue
    p=$(printf '%bx' "${l#P}"); p=${p%x}
    [ -L "$d/$p" ] || continue
    t=$(cd -P -- "$d/$p" 2>/dev/null && pwd -P) || continue
    case $t/ in "$D"/*) ;; *) printf 'E%s\n' "${l#P}" ;; esac ;;
  Z*)
    r=${l#Z}; n=${r%%"$tab"*}; q=$(printf '%bx' "${r#*"$tab"}"); q=${q%x}
    t=$(unzip -p "$a" "$q" 2>/dev/null; echo x); t=${t%x}
    case $t in ''|*"$nl"*) printf 'L%s\t?\n' "$n" ;; *) printf 'W%s\t%s\n' "$n" "$t" ;; esac ;;
  *) printf '%s\n' "$l" ;;
  esac
done | LC_ALL=C awk '
function inside(from, target,   n, parts, i, m, depth) {
  if (substr(target, 1, 1) == "/") return 0
  n = split(from, parts, "/"); m = 0
  for (i = 1; i <= n; i++) if (parts[i] != "" && parts[i] != ".") comps[++m] = parts[i]
  depth = 0
  for (i = 1; i < m; i++) if (comps[i] == "..") { if (--depth < 0) return 0 } else depth++
  n = split(target, parts, "/")
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") { if (--depth < 0) return 0 } else depth++
  }
  return 1
}
$0 == "." { done = 1; next }
/^[WH]/ {
  i = index($0, "\t"); name = substr($0, 2, i - 2); target = substr($0, i + 1)
  if (!inside(substr($0, 1, 1) == "W" ? name : ".", target)) print "L" name "\t" target
  next
}
{ print }
END { if (!done) print "F" }'
)SH";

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

// The first few of `items` for a message: "a, b, c, d, e and 7 more".
std::string named_list(const std::vector<std::string>& items) {
  std::vector<std::string> named;
  for (std::size_t i = 0; i < items.size() && i < kNamedMembers; ++i) named.push_back(text::escape_controls(items[i]));
  std::string list = fmt::format("{}", fmt::join(named, ", "));
  if (items.size() > named.size()) list += fmt::format(" and {} more", items.size() - named.size());
  return list;
}

// The non-empty lines of a command's output.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Refuses an archive whose listing shows members outside the destination.
Result<void> check_members(fs::FileSystem& fs, std::string_view archive) {
  auto command = unsafe_members_command(archive);
  if (!command) return fail(std::move(command.error()));
  auto out = run_checked(fs, *command);
  if (!out) return fail(std::move(out.error()));
  std::vector<std::string> members;
  for (auto line : lines_of(out->stdout_text)) members.emplace_back(line);
  if (members.empty()) return {};
  return fail(CoreError::invalid(fmt::format(
      "the archive has members that would be written outside the destination folder: {}", named_list(members))));
}

// Refuses an archive with links that lead outside the destination, or that would be written
// through links of the destination that lead outside it.
Result<void> check_links(fs::FileSystem& fs, std::string_view archive, std::string_view dest) {
  auto command = unsafe_links_command(archive, dest);
  if (!command) return fail(std::move(command.error()));
  auto out = run_checked(fs, *command);
  if (!out) return fail(std::move(out.error()));
  std::vector<std::string> links;
  std::vector<std::string> through;
  for (auto line : lines_of(out->stdout_text)) {
    const std::string_view rest = line.substr(1);
    if (line[0] == 'L') {
      auto tab = rest.find('\t');
      links.push_back(tab == std::string_view::npos
                          ? std::string(rest)
                          : fmt::format("{} -> {}", rest.substr(0, tab), rest.substr(tab + 1)));
    } else if (line[0] == 'E') {
      through.emplace_back(rest);
    } else {
      return fail(CoreError::storage("the server reported a problem: the archive's links could not be checked"));
    }
  }
  if (!links.empty()) {
    return fail(CoreError::invalid(
        fmt::format("the archive has links that lead outside the destination folder: {}", named_list(links))));
  }
  if (!through.empty()) {
    return fail(CoreError::invalid(fmt::format(
        "the destination folder has links that lead outside it, which the archive would be written through: {}",
        named_list(through))));
  }
  return {};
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

Result<std::string> unsafe_links_command(std::string_view archive, std::string_view dest) {
  auto f = format_of(archive);
  if (!f) return fail(std::move(f.error()));
  std::string line = fmt::format("a={}; d={}; parse={}\n", shell_quote(archive), shell_quote(dest),
                                 shell_quote(kLinksParse));
  if ((*f)->endings[0] == ".zip") {
    line += "k=zip; m=$(unzip -Z -s --h --t \"$a\")";
  } else {
    const std::string_view z = (*f)->tar_filter;
    line += fmt::format(
        "if tar --quoting-style=c --version >/dev/null 2>&1; then k=gnu; "
        "m=$(tar --quoting-style=c --numeric-owner -tv{}f \"$a\"); else k=tar; m=$(tar --numeric-owner -tv{}f \"$a\"); fi",
        z, z);
  }
  line += " || { s=$?; printf '%s\\n' \"$m\"; exit \"$s\"; }";
  line += kLinksCheck;
  return line;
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
  if (auto r = check_links(fs, *from, *into); !r) return r;
  if (auto r = fs.ensure_dir(*into); !r) return r;
  return run_on_server(fs, *command);
}

}  // namespace jyr_core::archive
