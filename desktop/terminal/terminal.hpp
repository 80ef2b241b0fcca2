#pragma once

// SSH terminals, and packing and unpacking archives on a site's server.
//
// A terminal has an SSH connection of its own, made for it from the site profile and closed
// when it ends. `terminal_open` starts the shell and answers the terminal's id; from then on the
// id is in `Terminals` with the sending end of the shell's input, and one reader task passes the
// shell's output to the page, chunk by chunk, over the channel the page handed to the command:
//
//   terminal_open {profileId, cols, rows, output: "__CHANNEL__:7"}  ->  "3f0c...-..."
//   terminal_write {id, data: "ls\r"}   terminal_resize {id, cols, rows}   terminal_close {id}
//   event terminal-closed {"id": "3f0c...", "status": 3 | null}     once per opened terminal
//
// Closing takes the id out of `Terminals`, which ends the shell's input; the shell pump then
// closes the channel and the reader finishes: it closes the connection, then sends the event.
// The output waits for the page: a chunk counts in the shell's backlog until the page has taken
// it, so a page that is slow or hidden holds the shell up rather than filling memory.
//
// `remote_compress` and `remote_extract` run zip, unzip and tar on the server of an open session
// (its own connection, shared with the file pane), through jyr_core::archive.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/archive.hpp"
#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/runtime/task.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::terminal {

// The open terminals (a managed state of the application): id -> the sending end of the shell's
// input. The lock is held for one map operation; sends never wait (the input is unbounded). When
// the state goes, every terminal is closed and its reader waited for.
class Terminals {
 public:
  Terminals() = default;
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  void insert(const std::string& id, jyr_core::runtime::Sender<jyr_core::fs::TerminalInput> input);
  // Hands the message to the terminal's shell; false for an unknown id. A shell that has ended
  // drops it.
  bool send(const std::string& id, jyr_core::fs::TerminalInput message);
  // Takes the terminal out (its input ends); false for an unknown id.
  bool remove(const std::string& id);
  bool contains(const std::string& id) const;
  std::size_t size() const;
  // Keeps a reader task so the state can wait for it; finished ones are let go.
  void keep(jyr_core::runtime::TaskHandle task);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, jyr_core::runtime::Sender<jyr_core::fs::TerminalInput>> open_;
  std::vector<jyr_core::runtime::TaskHandle> tasks_;
};

// What one reader task owns.
struct Reader {
  platform::Host* host = nullptr;
  std::weak_ptr<Terminals> terminals;
  std::string id;
  jyr_core::runtime::Receiver<jyr_core::fs::TerminalOutput> output;
  std::shared_ptr<jyr_core::fs::TerminalBacklog> backlog;
  platform::PageChannelRef page;
  std::shared_ptr<jyr_core::fs::FileSystem> connection;
};

// Passes the output to the page until the shell ends, then leaves `Terminals`, closes the
// connection, logs "terminal: closed" and sends "terminal-closed". A page that cannot take a
// message any more takes the terminal out of `Terminals` at once, which ends the shell.
void reader_task(Reader reader);

// The "terminal-closed" payload.
jyr_core::Json closed_event(const std::string& id, std::optional<std::uint32_t> status);

// The sizes a shell is started or resized with: at least 10 columns and 4 rows.
std::uint32_t clamp_cols(std::uint32_t cols);
std::uint32_t clamp_rows(std::uint32_t rows);

jyr_core::Result<jyr_core::Json> terminal_open(AppState& state, std::string profile_id, std::uint32_t cols,
                                               std::uint32_t rows, platform::PageChannelRef output);
jyr_core::Result<void> terminal_write(AppState& state, std::string id, std::string data);
jyr_core::Result<void> terminal_resize(AppState& state, std::string id, std::uint32_t cols, std::uint32_t rows);
jyr_core::Result<void> terminal_close(AppState& state, std::string id);

// The backend of an open session that can run commands (full access on organisation sites).
jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> shell_session(AppState& state,
                                                                          const std::string& session_id);

jyr_core::Result<jyr_core::Json> remote_compress(AppState& state, std::string session_id,
                                                 std::vector<std::string> paths, std::string archive,
                                                 jyr_core::archive::Kind format);
jyr_core::Result<void> remote_extract(AppState& state, std::string session_id, std::string archive, std::string dest);

// Registers the six commands and the Terminals state.
void register_terminal_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::terminal
