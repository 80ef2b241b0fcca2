#pragma once

// Packing and unpacking archives on an SSH server, with the server's own zip, unzip and tar:
// only the command line goes to the server and only what the tool prints comes back.
//
//   auto made = archive::compress(fs, {"/home/u/a", "/home/u/b"}, "/home/u/ab.zip", archive::Kind::Zip);
//   // *made is "/home/u/ab.zip", or "/home/u/ab.tar.gz" on a server without zip
//   auto ok = archive::extract(fs, "/home/u/ab.zip", "/home/u/ab");
//
// Every path is made absolute and normal before it is used, and every path and name stands on
// the command line as one single-quoted word, so no name can add a word, an option or a command
// of its own. An archive is unpacked only after its listing shows no member that would land
// outside the destination (an absolute member, or one with a ".." component), no link member that
// leads outside it, and no member that would be written through a link of the destination that
// leads outside it.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"

namespace jyr_core::archive {

enum class Kind { Zip, TarGz };

// The text as one literal shell word: wrapped in single quotes, each inner single quote written
// as '\'' (close, an escaped quote, open again).
std::string shell_quote(std::string_view text);

// The command line that packs `names` (entries of `folder`) into `archive`:
//   zip:    cd {folder} && zip -r -q -y {archive} -- {names}
//   tar.gz: tar -czf {archive} -C {folder} -- {names}
std::string compress_command(std::string_view folder, const std::vector<std::string>& names,
                             std::string_view archive, Kind kind);

// The command line that unpacks `archive` into `dest`, chosen by the archive's ending (in any
// case): .zip, .tar.gz/.tgz, .tar.bz2/.tbz2, .tar.xz/.txz, .tar. CoreError Invalid "not an
// archive JYR Transfer can extract (...)" for any other name.
Result<std::string> extract_command(std::string_view archive, std::string_view dest);

// The command line that prints the members of `archive` that would be written outside the
// destination folder, one a line, and nothing for a safe archive: members that are absolute or
// hold a ".." component, with "\" counted as a separator too in zip archives (unzip reads it so
// in archives made on Windows). The listing is filtered on the server, so an archive of any size is checked whole.
// It exits with the lister's status (and what it printed) when the archive cannot be listed.
// Same endings as extract_command.
Result<std::string> unsafe_members_command(std::string_view archive);

// The command line that prints, one a line, what makes unpacking `archive` into `dest` unsafe:
// "L{name}\t{target}" for a link member whose target, read from the link's own folder, leaves the
// destination (absolute, or above it through ".."), or whose target cannot be read unambiguously
// ("?"), and "E{folder}" for a folder of a member that already exists in `dest` as a link leading
// to a folder outside it (the tools would write through it). A safe archive prints nothing; "F"
// means the check did not finish. Names keep "\\", "\n" and "\t" escaped. It exits with the
// lister's status (and what it printed) when the archive cannot be listed.
Result<std::string> unsafe_links_command(std::string_view archive, std::string_view dest);

// Runs a command line through the backend (logged as "server command: {}"): success on exit
// status 0; 127 is Protocol "the server does not have the tool needed: {stderr}"; any other
// status, or none, is Storage "the server reported a problem: {stderr, else stdout}" (both
// trimmed of white space). An error of the run itself is returned unchanged.
Result<void> run_on_server(fs::FileSystem& fs, const std::string& command);

// Packs `paths` (entries of one folder) into `archive`; the path of the archive made. A zip is
// made as a .tar.gz instead when the server has no zip ("x.zip" becomes "x.tar.gz").
Result<std::string> compress(fs::FileSystem& fs, const std::vector<std::string>& paths, std::string_view archive,
                             Kind kind);

// Unpacks `archive` into `dest` (made first, with its parents), after checking its members and
// links.
Result<void> extract(fs::FileSystem& fs, std::string_view archive, std::string_view dest);

}  // namespace jyr_core::archive

template <>
struct jyr_core::json::Describe<jyr_core::archive::Kind> {
  static constexpr auto names = names_of("zip", "tar_gz");
};
