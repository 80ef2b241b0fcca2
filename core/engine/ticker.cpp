// The progress ticker: while files are being copied, one thread reads each transfer's byte
// counter every tick, sends a progress event with a smoothed speed and, every fourth tick, saves
// the count in the job row.

#include <algorithm>

#include "core/engine/engine.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"

namespace jyr_core::engine {

runtime::CancelToken Engine::start_progress_ticker(std::string id, ByteCounter counter,
                                                   std::optional<std::uint64_t> total) {
  runtime::CancelToken stop;
  const auto now = runtime::clock()->now();
  // Counting starts where the transfer starts, so a resumed transfer shows no false speed.
  auto entry = std::make_shared<Ticking>(
      Ticking{std::move(id), std::move(counter), total, stop, now + runtime::timings().progress_tick, 0, now});
  entry->last = entry->counter->load();
  bool start_thread = false;
  bool was_idle = false;
  {
    std::lock_guard lk(ticker_mu_);
    was_idle = ticking_.empty();
    ticking_.push_back(std::move(entry));
    start_thread = !ticker_started_;
    ticker_started_ = true;
  }
  if (start_thread) {
    spawn_task("engine-ticker", [self = shared_from_this()] { self->run_ticker(); });
  } else if (was_idle) {
    ticker_wake_.notify_one();
  }
  return stop;
}

void Engine::run_ticker() {
  // One thread ticks for every running transfer. The entries come in the order of their next
  // tick (every transfer ticks at the same interval), so the queue's front is the next one due.
  std::vector<std::shared_ptr<Ticking>> due;
  while (!shutdown_.is_cancelled()) {
    std::optional<std::chrono::steady_clock::time_point> next;
    {
      std::lock_guard lk(ticker_mu_);
      const auto now = runtime::clock()->now();
      while (!ticking_.empty() && (ticking_.front()->stop.is_cancelled() || ticking_.front()->next <= now)) {
        if (!ticking_.front()->stop.is_cancelled()) due.push_back(ticking_.front());
        ticking_.pop_front();
      }
      if (!ticking_.empty()) next = ticking_.front()->next;
    }
    for (auto& t : due) {
      const std::uint64_t current = t->counter->load();
      const auto now = runtime::clock()->now();
      double dt = now < t->last_at ? 0.001 : std::chrono::duration<double>(now - t->last_at).count();
      dt = std::max(dt, 0.001);
      const std::uint64_t delta = current >= t->last ? current - t->last : 0;
      const double instant = static_cast<double>(delta) / dt;
      t->speed = t->speed == 0.0 ? instant : 0.3 * instant + 0.7 * t->speed;
      t->last = current;
      t->last_at = now;
      if (t->stop.is_cancelled()) continue;
      send(event::Progress{t->id, current, t->total, t->speed});
      if (++t->ticks % 4 == 0) (void)save_progress(*store_, t->id, current, t->total);
      t->next = now + runtime::timings().progress_tick;
    }
    if (!due.empty()) {
      std::lock_guard lk(ticker_mu_);
      for (auto& t : due)
        if (!t->stop.is_cancelled()) ticking_.push_back(std::move(t));
      if (!ticking_.empty()) next = ticking_.front()->next;
      due.clear();
      continue;  // the front may be due already
    }
    const auto now = runtime::clock()->now();
    if (next) {
      (void)ticker_wake_.wait_for(*next > now ? *next - now : std::chrono::steady_clock::duration::zero(),
                                  shutdown_);
    } else {
      (void)ticker_wake_.wait(shutdown_);
    }
  }
}

}  // namespace jyr_core::engine
