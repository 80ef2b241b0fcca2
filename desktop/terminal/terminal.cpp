/*
 * Runs interactive shells on sites and makes or unpacks archives there. Opening a terminal makes a
 * connection of its own, registers the sending end of the shell's input under a new id and starts
 * a reader task that owns the output and the connection. Writing and resizing go through the
 * registry by id. Closing just drops the sender: the shell's input ends, the shell finishes, and
 * the reader then closes the connection and emits the closing event. The registry must be in the
 * managed state before a terminal can be opened.
 */
#include "desktop/terminal/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/access.hpp"
#include "desktop/sessions/sessions.hpp"

namespace jyr_transfer_lib::terminal {

using jyr_core::CoreError;
using jyr_core::Json;
using jyr_core::Result;
namespace fs = jyr_core::fs;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::terminal";

// Null until the application is attached and the registry is managed. Opening reports that as an
// error; the other terminal commands then do nothing.
std::shared_ptr<Terminals> terminals_of(AppState& state) {
  if (!state.app) return nullptr;
  return state.app->managed().get<Terminals>();
}

void close_quietly(fs::FileSystem& connection) { (void)connection.close(); }

// An activity entry for the session's site, when the session is still open and has a profile.
void record(AppState& state, const std::string& session_id, std::string_view action, const std::string& path,
            std::string detail) {
  auto session = state.sessions->get(session_id);
  if (!session || !session->profile_id) return;
  org::record_activity(*state.org, *session->profile_id, action, path, std::move(detail));
}


}  // namespace

// Ends all shells and waits for their readers. The senders and tasks are taken out under the lock,
// but dropped and joined outside it. The readers' weak pointers to this object no longer lock by
// now, so they skip their remove call and go on to close their connections.
Terminals::~Terminals() {
  std::unordered_map<std::string, jyr_core::runtime::Sender<fs::TerminalInput>> open;
  std::vector<jyr_core::runtime::TaskHandle> tasks;
  {
    std::lock_guard lk(mu_);
    open.swap(open_);
    tasks = std::move(tasks_);
  }
  // Must come before the joins: a shell whose input is still open need not end, and its join could
  // wait without end.
  open.clear();  // every shell's input ends: the readers finish
  for (auto& t : tasks) t.join();
}

void Terminals::insert(const std::string& id, jyr_core::runtime::Sender<fs::TerminalInput> input) {
  std::lock_guard lk(mu_);
  // The stored sender keeps the shell's input open. For an id already present, the earlier sender
  // is dropped here.
  open_.insert_or_assign(id, std::move(input));
}

// True means that the id is registered, not that the shell received the message.
bool Terminals::send(const std::string& id, fs::TerminalInput message) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return false;
  (void)it->second.send(std::move(message));  // unbounded: never waits; dropped once the shell ended
  return true;
}

// Ends a shell by giving up its sender. Both the close command and the reader may call this for
// the same id; the later call finds nothing and returns false.
bool Terminals::remove(const std::string& id) {
  std::optional<jyr_core::runtime::Sender<fs::TerminalInput>> input;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    // Moved into a variable declared outside the block, so that erasing the entry does not destroy
    // the sender while the lock is held.
    input = std::move(it->second);
    open_.erase(it);
  }
  return true;  // the sender goes here, outside the lock
}

bool Terminals::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return open_.count(id) != 0;
}

std::size_t Terminals::size() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

void Terminals::keep(jyr_core::runtime::TaskHandle task) {
  std::lock_guard lk(mu_);
  // Finished readers are swept out whenever a new one is added, so the list does not grow with
  // every terminal ever opened.
  std::erase_if(tasks_, [](const jyr_core::runtime::TaskHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

Json closed_event(const std::string& id, std::optional<std::uint32_t> status) {
  Json payload = Json::object();
  payload["id"] = id;
  // The status is null when the shell went away without reporting one, for instance when the page
  // refused its output.
  payload["status"] = status ? Json(*status) : Json(nullptr);
  return payload;
}

// Only a lower limit: 0 becomes 10, 80 stays 80.
std::uint32_t clamp_cols(std::uint32_t cols) { return std::max<std::uint32_t>(cols, 10); }
// Likewise, 0 becomes 4 and 24 stays 24.
std::uint32_t clamp_rows(std::uint32_t rows) { return std::max<std::uint32_t>(rows, 4); }

// Forwards a shell's output to the page until the shell reports its exit, the output channel ends
// or the page has refused a chunk; then it cleans up. It owns the Reader it is given, and with it
// the receiving end of the output.
void reader_task(Reader r) {
  std::optional<std::uint32_t> status;
  // Set by the page's answer to an earlier chunk; seen before the next one is sent.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  while (auto msg = r.output.recv()) {
    if (auto* exit = std::get_if<fs::TerminalExit>(&*msg)) {
      status = exit->status;
      break;
    }
    auto& chunk = std::get<fs::TerminalBytes>(*msg);
    // Taken before the data is moved away, because the backlog must later be released by exactly
    // this amount.
    const std::size_t size = chunk.data.size();
    // This chunk is not sent, so no callback will release it; it has to be released here.
    if (refused->load()) {
      r.backlog->release(size);
      break;
    }
    // The chunk leaves the backlog once the page has it (or cannot have it). A refusal ends the
    // shell's input, so the shell ends even when it prints nothing more: its Exit ends this loop.
    r.host->channel_message(r.page, std::move(chunk.data),
                            [backlog = r.backlog, refused, size, registry = r.terminals, id = r.id](bool taken) {
                              // The exchange lets only the first refusal remove the terminal, even
                              // if several chunks are still unanswered. The callback holds what it
                              // needs by value, since it may run after this task has ended.
                              if (!taken && !refused->exchange(true)) {
                                if (auto t = registry.lock()) t->remove(id);
                              }
                              backlog->release(size);
                            });
  }
  // Needed for a shell that ended by itself, whose sender is still registered; after a close or a
  // refusal the entry is already gone.
  if (auto t = r.terminals.lock()) t->remove(r.id);
  // No more output is wanted: what the shell still prints is dropped until it ends.
  r.output = {};
  // The connection is closed before the event goes out, so by the time the page hears of the end,
  // the id is unregistered and the connection has been given up.
  close_quietly(*r.connection);
  r.connection.reset();
  JYR_INFO(kTarget, "terminal: closed");
  (void)r.host->emit("terminal-closed", closed_event(r.id, status));
}

Result<Json> terminal_open(AppState& state, std::string profile_id, std::uint32_t cols, std::uint32_t rows,
                           platform::PageChannelRef output) {
  auto terminals = terminals_of(state);
  if (!terminals) return jyr_core::fail(CoreError::invalid("the application is still starting"));
  // Checked before connecting, so a refusal opens no connection to the site.
  if (auto ok = org::check_access(*state.org, profile_id, org::AccessLevel::Full); !ok) {
    return jyr_core::fail(std::move(ok.error()));
  }
  // A connection for this terminal alone: never one of the sessions of the file panes.
  auto connection = jyr_core::connector::connect_by_id(*state.connector, profile_id);
  if (!connection) return jyr_core::fail(std::move(connection.error()));
  std::shared_ptr<fs::FileSystem> conn = std::move(*connection);
  // From here on, each failure has to close the connection, because no reader owns it yet.
  if (!conn->has_shell()) {
    close_quietly(*conn);
    return jyr_core::fail(CoreError::protocol("terminals need an SFTP (SSH) site"));
  }
  auto shell = conn->open_terminal(clamp_cols(cols), clamp_rows(rows));
  if (!shell) {
    close_quietly(*conn);
    return jyr_core::fail(std::move(shell.error()));
  }
  std::string id = jyr_core::ids::new_uuid_v4();
  // Registered before the reader starts: a shell that ends at once makes the reader remove the id,
  // and an insertion after that would leave a dead entry behind.
  terminals->insert(id, std::move(shell->input));
  JYR_INFO(kTarget, "terminal: opened on {}", conn->label());
  // The connection is copied, not moved, so the failure branch below can still close it.
  Reader reader{&state.app->host(), terminals, id, std::move(shell->output), std::move(shell->backlog),
                std::move(output), conn};
  auto task = jyr_core::runtime::spawn(
      "terminal-reader", [reader = std::make_shared<Reader>(std::move(reader))]() mutable { reader_task(std::move(*reader)); });
  // Without a reader nobody would take the output or clean up, so the steps are undone: removing
  // the id ends the shell's input, then the connection is closed.
  if (!task) {
    terminals->remove(id);
    close_quietly(*conn);
    return jyr_core::fail(CoreError::io(jyr_core::IoKind::Other, "the terminal could not be started: the system refused a new thread"));
  }
  terminals->keep(std::move(task));
  return Json(id);
}

// An unknown id is not an error, since the page may still send keystrokes for a shell that has
// just ended. The bytes are passed on unchanged.
Result<void> terminal_write(AppState& state, std::string id, std::string data) {
  if (auto terminals = terminals_of(state)) {
    terminals->send(id, fs::TerminalBytes{std::vector<std::uint8_t>(data.begin(), data.end())});
  }
  return {};
}

Result<void> terminal_resize(AppState& state, std::string id, std::uint32_t cols, std::uint32_t rows) {
  // The same lower limits as at opening, so a page that is briefly laid out at 0 by 0 sends 10 by
  // 4.
  if (auto terminals = terminals_of(state)) terminals->send(id, fs::TerminalResize{clamp_cols(cols), clamp_rows(rows)});
  return {};
}

Result<void> terminal_close(AppState& state, std::string id) {
  // Returns without waiting for the shell to end; the page learns of that from the
  // "terminal-closed" event, which the reader emits later.
  if (auto terminals = terminals_of(state)) terminals->remove(id);
  return {};
}

// ---- compress and extract on the server ----

Result<std::shared_ptr<fs::FileSystem>> shell_session(AppState& state, const std::string& session_id) {
  // As it is: no liveness test and no reconnection here.
  auto session = state.sessions->get(session_id);
  if (!session) return jyr_core::fail(CoreError::connection("this session is no longer connected"));
  if (session->profile_id) {
    // Asked on every call, not once when the session was opened, so a right that has been
    // withdrawn counts from the next archive command on.
    if (auto ok = org::check_access(*state.org, *session->profile_id, org::AccessLevel::Full); !ok) {
      return jyr_core::fail(std::move(ok.error()));
    }
  }
  if (!session->fs->has_shell()) {
    return jyr_core::fail(CoreError::protocol("compressing on the server needs an SFTP (SSH) site"));
  }
  return std::move(session->fs);
}

Result<Json> remote_compress(AppState& state, std::string session_id, std::vector<std::string> paths,
                             std::string archive, jyr_core::archive::Kind format) {
  auto backend = shell_session(state, session_id);
  if (!backend) return jyr_core::fail(std::move(backend.error()));
  auto made = jyr_core::archive::compress(**backend, paths, archive, format);
  // A failure leaves before the log line and the activity entry, so both stand for archives that
  // were really made.
  if (!made) return jyr_core::fail(std::move(made.error()));
  JYR_INFO(kTarget, "server: created {}", *made);
  record(state, session_id, "compress", *made, fmt::format("{} item(s) zipped", paths.size()));
  return Json(*made);
}

Result<void> remote_extract(AppState& state, std::string session_id, std::string archive, std::string dest) {
  auto backend = shell_session(state, session_id);
  if (!backend) return jyr_core::fail(std::move(backend.error()));
  // The result's scope ends with this statement; success falls through to the logging below.
  if (auto r = jyr_core::archive::extract(**backend, archive, dest); !r) return r;
  JYR_INFO(kTarget, "server: extracted {} into {}", archive, dest);
  record(state, session_id, "extract", archive, fmt::format("into {}", dest));
  return {};
}

void register_terminal_commands(AppHandle& app) {
  // The registry is managed before the commands are added, so a command that finds the application
  // attached also finds the registry.
  app.managed().manage(std::make_shared<Terminals>());
  auto& r = app.registry();
  r.add("terminal_open", &terminal_open);
  r.add("terminal_write", &terminal_write);
  r.add("terminal_resize", &terminal_resize);
  r.add("terminal_close", &terminal_close);
  r.add("remote_compress", &remote_compress);
  r.add("remote_extract", &remote_extract);
}

}  // namespace jyr_transfer_lib::terminal
