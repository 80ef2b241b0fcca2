#pragma once

// Remote search: `search_start` opens a connection of its own to the place (a site profile, or
// this computer for a null profile id), starts the walk as a task and answers the search id; the
// results reach the page as "search" events, then one "done" event per search:
//
//   {"type":"batch","id","found":[Entry...],"folders_scanned","current"}   one per folder listed
//   {"type":"done","id","errors":["{folder}: {error}"...],"error":text|null,"cancelled":bool}
//
// `search_cancel` marks the search's token; the walk ends before the next folder it would list.
// A search never uses an open session, so it runs beside the file panes and other searches.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs/entry_json.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/records/schedule.hpp"
#include "core/records/schedule_json.hpp"
#include "core/runtime/cancel.hpp"
#include "core/runtime/task.hpp"
#include "core/search.hpp"
#include "desktop/state.hpp"

template <>
struct jyr_core::json::Describe<jyr_core::search::Query> {
  using Query = jyr_core::search::Query;
  static constexpr std::string_view name = "SearchQuery";
  static constexpr auto fields = std::tuple{
      json::field("name", &Query::name, json::defaulted),
      json::field("kind", &Query::kind, json::optional),
      json::field("min_size", &Query::min_size, json::optional),
      json::field("max_size", &Query::max_size, json::optional),
      json::field("modified_after", &Query::modified_after, json::optional),
      json::field("modified_before", &Query::modified_before, json::optional),
      json::field("include_hidden", &Query::include_hidden, json::defaulted),
      json::field("skip_dirs", &Query::skip_dirs, json::defaulted),
  };
};

namespace jyr_transfer_lib {
class AppHandle;
namespace platform {
class Host;
}
}  // namespace jyr_transfer_lib

namespace jyr_transfer_lib::search {

// The running searches (a managed state of the application): id -> the search's token. When
// the state goes, every search is cancelled and waited for.
class Searches {
 public:
  Searches() = default;
  ~Searches();
  Searches(const Searches&) = delete;
  Searches& operator=(const Searches&) = delete;

  void insert(const std::string& id, jyr_core::runtime::CancelToken token);
  void remove(const std::string& id);
  // Cancels the search's token; false for an unknown id.
  bool cancel(const std::string& id);
  bool contains(const std::string& id) const;
  // Keeps the task's handle so the state can wait for it; finished ones are let go.
  void keep(jyr_core::runtime::TaskHandle task);

 private:
  mutable std::mutex mu_;
  std::map<std::string, jyr_core::runtime::CancelToken, std::less<>> running_;
  std::vector<jyr_core::runtime::TaskHandle> tasks_;
};

// One "search" event payload.
jyr_core::Json batch_event(const std::string& id, const jyr_core::search::Batch& batch);
jyr_core::Json done_event(const std::string& id, const jyr_core::search::WalkEnd& end);
// Sends it to every window; a failed delivery is ignored.
void emit_event(platform::Host& host, const jyr_core::Json& event);

// The task of one search: walks, closes the connection, leaves the registry, sends "done".
void run_search(platform::Host& host, Searches& searches, std::shared_ptr<jyr_core::fs::FileSystem> fs,
                std::string place, std::string id, jyr_core::search::Query query,
                std::shared_ptr<const jyr_core::search::NameMatcher> matcher, jyr_core::runtime::CancelToken token);

jyr_core::Result<jyr_core::Json> search_start(AppState& state, jyr_core::Endpoint place,
                                              jyr_core::search::Query query);
jyr_core::Result<jyr_core::Json> search_cancel(AppState& state, std::string id);

// Registers the two commands and the Searches state.
void register_search_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::search
