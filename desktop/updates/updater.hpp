#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"
#include "desktop/updates/minisign.hpp"

// The updater of the desktop program: the release manifest at the update address, a streamed
// download with progress, the minisign check of the archive against the build's public key, and
// installation by an atomic swap of the install folder.
//
//   auto u = Updater::build(config);                  // refuses an address that is not https
//   auto found = u->check(token);                     // nothing when no newer version
//   auto got = u->download(*found, progress, token);  // the signature is checked at the end
//   u->install(*got);                                 // checked again, unpacked, swapped in
//
// The manifest (JSON) at the update address:
//   {"version": "0.3.8", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../jyr-transfer-0.3.8.tar.gz",
//                                   "signature": "<the text of the archive's .minisig file>"}}}
// The archive is a tar (gzip, xz or plain) of the install folder's content: bin/jyr-transfer and
// whatever lies beside it, with the marker file ".jyr-install" at its top. Only a folder that
// holds that marker is an installation; a build tree is never replaced.
namespace jyr_transfer_lib::updates {

inline constexpr const char* kInstallMarker = ".jyr-install";

struct UpdateConfig {
  std::string endpoint;    // https address of the manifest
  std::string public_key;  // the build's key: one base64 line of the minisign public-key text
  std::filesystem::path install_dir;  // the folder that holds bin/jyr-transfer
  std::filesystem::path work_dir;     // where downloads are kept until installed
  std::string current_version;
  std::string platform = "linux-x86_64";
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // minisign signature text
};

struct Downloaded {
  UpdateInfo info;
  std::filesystem::path archive;
};

// Whether `candidate` is a newer version than `current` (dotted numbers; a pre-release such as
// "0.4.0-beta.1" comes before its release). Nothing when `candidate` is no version.
std::optional<bool> is_newer(std::string_view candidate, std::string_view current);

// The install folder of the running program: the folder above the one that holds the executable.
std::filesystem::path running_install_dir();

class Updater {
 public:
  // Called for each downloaded chunk with its length and the announced total size (when the
  // server gave a plain decimal Content-Length).
  using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

  static jyr_core::Result<Updater> build(UpdateConfig config);

  jyr_core::Result<std::optional<UpdateInfo>> check(const jyr_core::runtime::CancelToken& token) const;
  jyr_core::Result<Downloaded> download(const UpdateInfo& info, const Progress& progress,
                                        const jyr_core::runtime::CancelToken& token) const;
  jyr_core::Result<void> install(const Downloaded& update) const;

  const UpdateConfig& config() const { return config_; }

 private:
  Updater(UpdateConfig c, minisign::PublicKey k) : config_(std::move(c)), key_(k) {}
  UpdateConfig config_;
  minisign::PublicKey key_;
};

// Starts the installed program again in place of this process, with the same arguments.
jyr_core::Result<void> restart_program(const std::filesystem::path& install_dir, const std::vector<std::string>& argv);

// The child processes a process has at the moment, with the state letter of each as /proc
// shows it ('Z' for one that ended and was not reaped yet).
struct ChildProcess {
  int pid = 0;
  char state = 0;
};
std::vector<ChildProcess> child_processes(int parent);
// Run once at start, before the program starts helpers of its own. After a restart the process
// still has the children of the program it was (the web view's own helper processes): they end
// on their own once that program is gone, and a wait for each reaps it, so that none stays
// behind unreaped. A program that was not restarted has no children at start, and nothing
// happens. Answers how many it waits for.
std::size_t reap_children_of_earlier_program();

}  // namespace jyr_transfer_lib::updates
