#include "core/store/group_commit.hpp"

#include <utility>

namespace jyr_core::store {

namespace {

Result<void> run_cached(Connection& c, std::string_view sql) {
  auto st = c.prepare_cached(sql);
  if (!st) return fail(st.error());
  auto r = st->run();
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<void> GroupCommit::run(const Store& store, const Write& write) {
  auto me = std::make_shared<Pending>();
  me->write = &write;
  bool leads = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(me);
    if (!committing_) committing_ = leads = true;
  }
  if (!leads && me->wait() == Pending::kDone) return std::move(me->result);

  // This thread commits everything queued so far, its own write included.
  std::vector<std::shared_ptr<Pending>> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
  }
  commit(store, batch);
  // Writes that came in meanwhile: the first of them commits them next.
  std::shared_ptr<Pending> next;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
      committing_ = false;
    } else {
      next = queue_.front();
    }
  }
  Result<void> mine = std::move(me->result);
  for (auto& p : batch) {
    if (p == me) continue;
    p->set(Pending::kDone);
  }
  if (next) {
    next->set(Pending::kLeads);
  }
  return mine;
}

void GroupCommit::commit(const Store& store, const std::vector<std::shared_ptr<Pending>>& batch) {
  if (batch.size() == 1) {
    batch.front()->result = store.with_transaction(*batch.front()->write);
    return;
  }
  auto done = store.with_transaction([&](Connection& c) -> Result<void> {
    for (const auto& p : batch) {
      if (auto r = run_cached(c, "SAVEPOINT group_write"); !r) return r;
      p->result = (*p->write)(c);
      if (!p->result) {
        if (auto r = run_cached(c, "ROLLBACK TO group_write"); !r) return r;
      }
      if (auto r = run_cached(c, "RELEASE group_write"); !r) return r;
    }
    return {};
  });
  if (!done) {
    // Nothing of the batch is stored: every write that had gone through fails with the reason.
    for (const auto& p : batch)
      if (p->result) p->result = fail(done.error());
  }
}

}  // namespace jyr_core::store
