/*
 * Holds the application's shared parts and takes them down in order. One mutex guards the pointers
 * and the task list, and the getters here return shared_ptr copies made under it, so a caller's
 * copy stays valid whatever happens to the member. Page calls enter through invoke, which leaves
 * the answer to the registry unless the name is unknown. Destruction detaches the organisation
 * service, stops the engine and then joins the kept tasks.
 */
#include "desktop/app_handle.hpp"

#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "desktop/org/request.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/shell/prompter.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {

AppHandle::AppHandle(platform::Host& host, std::shared_ptr<jyr_core::log::LogStore> logs)
    : host_(host), logs_(std::move(logs)) {}

AppHandle::~AppHandle() {
  std::vector<jyr_core::runtime::TaskHandle> tasks;
  {
    // The list is moved out so that the joins run without the mutex; a task still finishing may
    // call state(), which locks it.
    std::lock_guard lk(mu_);
    tasks = std::move(tasks_);
  }
  // The organisation service's tasks stop using the application before it goes.
  if (auto s = state(); s && s->org) org::detach_app(*s->org);
  stop_engine();
  for (auto& t : tasks) t.join();
}

void AppHandle::stop_engine() {
  auto s = state();
  if (!s || !s->engine) return;
  // Read before shutdown() cancels the token, so a second call, such as the destructor's after an
  // explicit stop, logs nothing.
  const bool was_running = !s->engine->shutdown_token().is_cancelled();
  s->engine->shutdown();
  // Stopped workers put their jobs back in the queue; let them finish that first.
  (void)s->engine->wait_workers_ended(std::chrono::seconds(10));
  if (was_running) JYR_INFO("jyr_transfer_lib", "the transfer engine is stopped");
}

void AppHandle::set_site_connector(std::shared_ptr<jyr_core::engine::ProfileConnector> c) {
  std::lock_guard lk(mu_);
  site_connector_ = std::move(c);
}

std::shared_ptr<jyr_core::engine::ProfileConnector> AppHandle::site_connector() const {
  std::lock_guard lk(mu_);
  return site_connector_;
}

void AppHandle::keep_task(jyr_core::runtime::TaskHandle task) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(task));
}

std::shared_ptr<AppState> AppHandle::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void AppHandle::set_state(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mu_);
  if (state_ || !state) return;
  // Set before the state is published, so whoever gets it from state() finds `app` filled in.
  state->app = this;
  state_ = std::move(state);
}

std::shared_ptr<prompter::PendingPrompts> AppHandle::prompts() const {
  std::lock_guard lk(mu_);
  return prompter_ ? prompter_->pending() : nullptr;
}

std::shared_ptr<prompter::AppPrompter> AppHandle::prompter() const {
  std::lock_guard lk(mu_);
  return prompter_;
}

void AppHandle::set_prompter(std::shared_ptr<prompter::AppPrompter> p) {
  std::lock_guard lk(mu_);
  if (!prompter_) prompter_ = std::move(p);
}

void AppHandle::set_log_forwarder(std::shared_ptr<logging::LogForwarder> f) {
  std::lock_guard lk(mu_);
  forwarder_ = std::move(f);
}

void AppHandle::invoke(commands::Invocation inv) {
  // Both are copied because `inv` is moved into dispatch even when the name is unknown.
  auto reply = inv.reply;
  std::string name = inv.name;
  if (!registry_.dispatch(*this, std::move(inv)) && reply) {
    reply->reject(jyr_core::Json(commands::not_found_text(name)).dump(-1, ' ', false,
                                                                       jyr_core::Json::error_handler_t::replace));
  }
}

}  // namespace jyr_transfer_lib
