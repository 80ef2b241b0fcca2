/*
 * Puts a login question to the page and blocks the caller until it is settled. The asking side
 * files a channel sender in the shared map under a fresh id, emits the question with that id and
 * waits on the receiver. The answering side takes the sender out by id and sends through it. A
 * reply and a cancel can race: whichever removes the map entry first wins, and the other finds
 * nothing.
 */
#include "desktop/shell/prompter.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib::prompter {

using jyr_core::Json;

void PendingPrompts::insert(const std::string& id, jyr_core::runtime::Sender<Answers> tx) {
  std::lock_guard lk(mu_);
  map_.insert_or_assign(id, std::move(tx));
}

std::optional<jyr_core::runtime::Sender<Answers>> PendingPrompts::take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  auto tx = std::move(it->second);
  map_.erase(it);
  return tx;
}

std::size_t PendingPrompts::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

AppPrompter::AppPrompter(platform::Host& host, std::shared_ptr<PendingPrompts> pending,
                         std::chrono::milliseconds timeout)
    : host_(host), pending_(std::move(pending)), timeout_(timeout) {}

Answers AppPrompter::ask(const std::string& server, const std::string& name, const std::string& instructions,
                         const std::vector<jyr_core::PromptQuestion>& prompts,
                         const jyr_core::runtime::CancelToken& cancel) {
  const std::string id = jyr_core::ids::new_uuid_v4();
  auto [tx, rx] = jyr_core::runtime::channel<Answers>(1);
  // Filed before the emit, because a reply can arrive before emit has returned.
  pending_->insert(id, std::move(tx));
  JYR_INFO("jyr_transfer_lib::prompter", "login: {} asks for {} answer(s)", server, prompts.size());

  Json questions = Json::array();
  for (const auto& p : prompts) questions.push_back(Json{{"prompt", p.prompt}, {"echo", p.echo}});
  Json payload = {{"id", id}, {"server", server}, {"name", name}, {"instructions", instructions},
                  {"prompts", std::move(questions)}};
  if (!host_.emit("auth-prompt", payload)) {
    pending_->take(id);
    return std::nullopt;
  }
  // A connect given up meanwhile answers the prompt with nothing, at once.
  auto given_up = cancel.on_cancel([pending = pending_, id] { answer(*pending, id, std::nullopt); });
  auto got = rx.recv_for(timeout_);
  given_up.reset();
  // After a timeout the entry is still in the map, and removing it makes a late reply a no-op.
  pending_->take(id);
  if (!got) return std::nullopt;  // timed out, given up, or the answer channel went away without a value
  // What arrived can itself be empty: that is a prompt answered with nothing, as a cancel does.
  return std::move(*got);
}

void answer(PendingPrompts& pending, const std::string& id, Answers answers) {
  if (auto tx = pending.take(id)) tx->try_send(std::move(answers));
}

}  // namespace jyr_transfer_lib::prompter
