#include "core/log/log.hpp"

#include <atomic>
#include <mutex>

#include "core/log/logger.hpp"
#include "core/log/sinks.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace jyr_core::log {

namespace {

// The installed logger (null: the default). The lock is held only to read or swap the pointer,
// or for the few prefix comparisons of enabled(); never while a sink runs.
std::mutex g_mu;
std::shared_ptr<const Installation> g_installed;
// Fast path of enabled(): no directive of the installed filter lets a lower level through.
std::atomic<int> g_lowest{static_cast<int>(Level::Info)};
// Depth of sink calls on this thread; records logged from inside a sink are dropped.
thread_local int t_sink_depth = 0;

const Installation& default_installation() {
  static const Installation inst{Filter::info(), {std::make_shared<ConsoleSink>(false)}};
  return inst;
}

std::shared_ptr<const Installation> swap_in(std::shared_ptr<const Installation> next) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_installed, std::move(next));
}

struct SinkScope {
  SinkScope() { ++t_sink_depth; }
  ~SinkScope() { --t_sink_depth; }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;
};

bool passes(const Installation& inst, Level level, std::string_view target) {
  return target_kept(level, target) && inst.filter.enabled(level, target);
}

// Text that is already valid UTF-8 is kept as it is; otherwise each bad sequence becomes U+FFFD.
std::string valid_utf8(std::string text) {
  if (text::is_valid_utf8(text)) return text;
  return text::lossy_utf8(text);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

std::string compose_message(std::string message, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    if (f.name == "message") {
      message = f.value;
      continue;
    }
    message += ' ';
    message += f.name;
    message += '=';
    message += f.value;
  }
  return message;
}

std::shared_ptr<const Installation> install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto next = std::make_shared<const Installation>(Installation{std::move(filter), std::move(sinks)});
  const int lowest = next->filter.lowest_level();
  // Lower the fast-path bound before the switch and raise it after, so no record that both the
  // old and the new logger accept is turned away in between.
  if (lowest < g_lowest.load()) g_lowest.store(lowest);
  auto previous = swap_in(std::move(next));
  g_lowest.store(lowest);
  return previous;
}

void restore(std::shared_ptr<const Installation> previous) {
  const int lowest = previous ? previous->filter.lowest_level() : static_cast<int>(Level::Info);
  if (lowest < g_lowest.load()) g_lowest.store(lowest);
  auto replaced = swap_in(std::move(previous));
  g_lowest.store(lowest);
  // `replaced` (and any sink only it held) goes here, outside the lock.
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_lowest.load(std::memory_order_relaxed)) return false;
  if (!target_kept(level, target)) return false;
  std::lock_guard lock(g_mu);
  return (g_installed ? g_installed->filter : default_installation().filter).enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (t_sink_depth > 0) return;
  std::shared_ptr<const Installation> held;
  {
    std::lock_guard lock(g_mu);
    held = g_installed;
  }
  const Installation& inst = held ? *held : default_installation();
  if (!passes(inst, level, target)) return;
  // Sinks get valid UTF-8 only, so the file, the ring and the page see the same text. Only the
  // masked text goes on; the composed clear text dies here.
  std::string fixed_target;
  if (!text::is_valid_utf8(target)) {
    fixed_target = text::lossy_utf8(target);
    target = fixed_target;
  }
  const std::string masked = redact::mask_secrets(valid_utf8(compose_message(std::move(message), fields)));
  const Record record{level, target, masked};
  SinkScope scope;
  for (const auto& sink : inst.sinks) {
    try {
      sink->write(record);
    } catch (...) {
      // A sink that fails loses this record; the others still get it.
    }
  }
}

}  // namespace jyr_core::log
