#include "core/log/log.hpp"

#include <atomic>

#include "core/log/logger.hpp"
#include "core/log/sinks.hpp"
#include "core/redact.hpp"

namespace jyr_core::log {

namespace {

std::atomic<std::shared_ptr<const Installation>> g_installed;
// Fast path of enabled(): no directive of the installed filter lets a lower level through.
std::atomic<int> g_lowest{static_cast<int>(Level::Info)};
// Depth of sink calls on this thread; records logged from inside a sink are dropped.
thread_local int t_sink_depth = 0;

const Installation& default_installation() {
  static const Installation inst{Filter::info(), {std::make_shared<ConsoleSink>(false)}};
  return inst;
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
  auto previous = g_installed.exchange(std::move(next));
  g_lowest.store(lowest);
  return previous;
}

void restore(std::shared_ptr<const Installation> previous) {
  const int lowest = previous ? previous->filter.lowest_level() : static_cast<int>(Level::Info);
  if (lowest < g_lowest.load()) g_lowest.store(lowest);
  g_installed.store(std::move(previous));
  g_lowest.store(lowest);
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_lowest.load(std::memory_order_relaxed)) return false;
  if (!target_kept(level, target)) return false;
  auto inst = g_installed.load();
  return (inst ? inst->filter : default_installation().filter).enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (t_sink_depth > 0) return;
  auto held = g_installed.load();
  const Installation& inst = held ? *held : default_installation();
  if (!passes(inst, level, target)) return;
  // Only the masked text goes on; the composed clear text dies here.
  const std::string masked = redact::mask_secrets(compose_message(std::move(message), fields));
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
