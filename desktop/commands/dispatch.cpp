#include "desktop/commands/dispatch.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log/log.hpp"
#include "core/runtime/task.hpp"

namespace jyr_transfer_lib::commands {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

const CommandSpec& Registry::spec_for(std::string_view name, std::size_t arity) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->args.size() != arity) {
    // A handler that does not match the manifest is a build fault, found at the first start.
    std::fprintf(stderr, "command %.*s: handler does not match the command manifest\n", int(name.size()),
                 name.data());
    std::abort();
  }
  return *spec;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& c : manifest()) {
    if (contains(c.name)) out.emplace_back(c.name);
  }
  return out;
}

void settle(Reply& reply, const jyr_core::Result<Json>& result) {
  if (!result) {
    reply.reject(jyr_core::serialize_command_error(result.error().to_command_error()).dump());
    return;
  }
  std::string text;
  try {
    text = result->dump();
  } catch (const std::exception& e) {
    reply.reject(Json(e.what()).dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  reply.resolve(std::move(text));
}

bool Registry::dispatch(AppHandle& app, Invocation inv) const {
  auto it = entries_.find(inv.name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  auto reply = inv.reply;
  if (entry.spec->runs_inline) {
    auto body = entry.prepare(app, inv);
    if (!body) {
      reply->reject(Json(body.error()).dump(-1, ' ', false, Json::error_handler_t::replace));
      return true;
    }
    settle(*reply, (*body)());
    return true;
  }
  std::string task_name = fmt::format("command {}", inv.name);
  jyr_core::runtime::spawn(task_name, [&app, &entry, inv = std::move(inv)]() mutable {
    auto body = entry.prepare(app, inv);
    if (!body) {
      inv.reply->reject(Json(body.error()).dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
    }
    settle(*inv.reply, (*body)());
  });
  return true;
}

}  // namespace jyr_transfer_lib::commands
