/*
 * Runs each search as a task of its own and tracks it in a registry held in the application's
 * managed state. search_start checks the name pattern, opens the connection, registers a token
 * under a fresh id, spawns run_search and hands the task's handle to the registry. The task
 * reports through the host and unregisters itself, while search_cancel reaches it only through the
 * token stored under its id. One mutex guards both the token map and the handle list.
 */
#include "desktop/search/search.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/sync/sync.hpp"

namespace jyr_transfer_lib::search {

using jyr_core::CoreError;
using jyr_core::Json;
using jyr_core::Result;
namespace core_search = jyr_core::search;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::search";

// Null when the state has no application attached; search_start turns that into an error,
// search_cancel does nothing.
std::shared_ptr<Searches> searches_of(AppState& state) {
  if (!state.app) return nullptr;
  return state.app->managed().get<Searches>();
}

}  // namespace

Searches::~Searches() {
  std::vector<jyr_core::runtime::TaskHandle> tasks;
  {
    std::lock_guard g(mu_);
    for (auto& [id, token] : running_) token.cancel();
    tasks = std::move(tasks_);
  }
  // Joined with the lock released, because a task on its way out calls remove(), which takes mu_;
  // joining under the lock would deadlock. The tasks hold a plain pointer to this object, so they
  // must end before its members go.
  for (auto& t : tasks) t.join();
}

void Searches::insert(const std::string& id, jyr_core::runtime::CancelToken token) {
  std::lock_guard g(mu_);
  running_.insert_or_assign(id, std::move(token));
}

void Searches::remove(const std::string& id) {
  std::lock_guard g(mu_);
  running_.erase(id);
}

bool Searches::cancel(const std::string& id) {
  std::optional<jyr_core::runtime::CancelToken> token;
  {
    std::lock_guard g(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    // The entry stays in the map until the task itself removes it, so a second cancel before then
    // still answers true.
    token = it->second;
  }
  token->cancel();  // outside the lock: callbacks of the token may take it
  return true;
}

bool Searches::contains(const std::string& id) const {
  std::lock_guard g(mu_);
  return running_.count(id) != 0;
}

void Searches::keep(jyr_core::runtime::TaskHandle task) {
  std::lock_guard g(mu_);
  // Pruning here keeps the list from growing with each search ever run; handles of running tasks
  // stay for the destructor to join.
  std::erase_if(tasks_, [](const jyr_core::runtime::TaskHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

Json batch_event(const std::string& id, const core_search::Batch& batch) {
  Json j = Json::object();
  j["type"] = "batch";
  j["id"] = id;
  j["found"] = jyr_core::fs::entries_to_json(batch.found);
  j["folders_scanned"] = batch.folders_scanned;
  j["current"] = batch.current;
  return j;
}

Json done_event(const std::string& id, const core_search::WalkEnd& end) {
  Json j = Json::object();
  j["type"] = "done";
  j["id"] = id;
  j["errors"] = end.errors;
  // The key is present either way, with null for no error; entries in `errors` do not set it.
  j["error"] = end.error ? Json(end.error->to_command_error().message) : Json(nullptr);
  j["cancelled"] = end.cancelled;
  return j;
}

void emit_event(platform::Host& host, const Json& event) { (void)host.emit("search", event); }

void run_search(platform::Host& host, Searches& searches, std::shared_ptr<jyr_core::fs::FileSystem> fs,
                std::string place, std::string id, core_search::Query query,
                std::shared_ptr<const core_search::NameMatcher> matcher, jyr_core::runtime::CancelToken token) {
  JYR_INFO(kTarget, "search: looking in {} {}", fs->label(), place);
  auto end = core_search::walk(*fs, place, query, *matcher, token,
                               [&](core_search::Batch&& batch) { emit_event(host, batch_event(id, batch)); });
  (void)fs->close();
  // Removed before "done" goes out, so the id is no longer registered when the page hears of the
  // end.
  searches.remove(id);
  emit_event(host, done_event(id, end));
}

Result<Json> search_start(AppState& state, jyr_core::Endpoint place, core_search::Query query) {
  auto searches = searches_of(state);
  if (!searches) return jyr_core::fail(CoreError::invalid("search is not available"));
  // Checked before the connection is opened, so a bad pattern fails with no backend to close.
  auto matcher = core_search::NameMatcher::build(query.name);
  if (!matcher) return jyr_core::fail(matcher.error());
  auto fs = sync::open_endpoint(state, place);
  if (!fs) return jyr_core::fail(fs.error());

  std::string id = jyr_core::ids::new_uuid_v4();
  jyr_core::runtime::CancelToken token;
  // Registered before the task exists: a short search could otherwise call remove() first, and the
  // late insert would leave an entry that nothing erases.
  searches->insert(id, token);
  auto shared_matcher = std::make_shared<const core_search::NameMatcher>(std::move(*matcher));
  platform::Host& host = state.app->host();
  Searches* registry = searches.get();
  // `fs` and `id` are copied into the task, not moved, because the failure branch below still
  // needs both to undo the registration and close the connection.
  auto task = jyr_core::runtime::spawn(
      "search", [&host, registry, fs = *fs, path = place.path, id, query = std::move(query), shared_matcher,
                 token]() mutable {
        run_search(host, *registry, std::move(fs), std::move(path), std::move(id), std::move(query),
                   std::move(shared_matcher), std::move(token));
      });
  if (!task) {
    searches->remove(id);
    (void)(*fs)->close();
    return jyr_core::fail(CoreError::storage("could not start the search"));
  }
  searches->keep(std::move(task));
  return Json(id);
}

Result<Json> search_cancel(AppState& state, std::string id) {
  // An unknown or finished id gets the same null answer, so cancelling a search that has just
  // ended is no error.
  if (auto searches = searches_of(state)) searches->cancel(id);
  return Json(nullptr);
}

void register_search_commands(AppHandle& app) {
  app.managed().manage(std::make_shared<Searches>());
  auto& r = app.registry();
  r.add("search_start", &search_start);
  r.add("search_cancel", &search_cancel);
}

}  // namespace jyr_transfer_lib::search
