#include "desktop/commands/dispatch.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log/log.hpp"
#include "core/runtime/task.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::commands {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::string invalid_request_text(std::string_view command, std::string_view why) {
  return fmt::format("invalid args for command `{}`: {}", command, why);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

platform::PageChannelRef read_page_channel(jyr_core::json::detail::Reader& r) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  const std::string text = r.read_string();
  std::string_view digits = std::string_view(text);
  platform::PageChannelRef ref;
  bool ok = digits.starts_with(kPrefix) && digits.size() > kPrefix.size() && digits.size() - kPrefix.size() <= 15;
  if (ok) {
    for (char c : digits.substr(kPrefix.size())) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      ref.id = ref.id * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (!ok) r.fail(fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
  return ref;
}

std::string Registry::fault_text(const CommandSpec& spec, const jyr_core::json::MemberError& fault) {
  // The reader quotes the bad value, which may be a password given in the wrong place.
  const std::string why = fault.error.masked_text();
  if (fault.key) return invalid_args_text(spec.name, spec.args[*fault.key], why);
  return invalid_request_text(spec.name, why);
}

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

namespace {
// Reply text never fails on bytes that are not UTF-8 (a path or a server reply can hold any):
// each bad sequence is written as U+FFFD.
std::string reply_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string text_reply(std::string_view text) { return reply_text(Json(std::string(text))); }
}  // namespace

namespace {
// The binary subtype that marks the text of a raw reply.
constexpr std::uint64_t kRawReply = 0x4A52;
}  // namespace

Json raw_json_reply(std::vector<std::uint8_t> text) { return Json::binary(std::move(text), kRawReply); }

void settle(Reply& reply, const jyr_core::Result<Json>& result) {
  if (!result) {
    reply.reject(reply_text(jyr_core::serialize_command_error(result.error().to_command_error())));
    return;
  }
  if (result->is_binary() && result->get_binary().has_subtype() && result->get_binary().subtype() == kRawReply) {
    const auto& bytes = result->get_binary();
    reply.resolve(std::string(bytes.begin(), bytes.end()));
    return;
  }
  std::string text;
  try {
    text = reply_text(*result);
  } catch (const std::exception& e) {
    reply.reject(text_reply(e.what()));
    return;
  }
  reply.resolve(std::move(text));
}

namespace {

// Reads the arguments and runs the body; whatever happens, the call is answered once.
void run_call(AppHandle& app, const Registry::Prepare& prepare, const Invocation& inv) {
  try {
    auto body = prepare(inv);
    if (!body) {
      inv.reply->reject(text_reply(body.error()));
      return;
    }
    // The setup registers the state before the page can call; it is held for the whole call.
    auto state = app.state();
    if (!state) {
      settle(*inv.reply, jyr_core::fail(jyr_core::CoreError::invalid("the application is still starting")));
      return;
    }
    settle(*inv.reply, (*body)(*state));
  } catch (const TextRejection& e) {
    inv.reply->reject(text_reply(e.what()));
  } catch (const CommandRejection& e) {
    inv.reply->reject(reply_text(jyr_core::serialize_command_error(e.error())));
  } catch (const std::exception& e) {
    JYR_ERROR("jyr_transfer_lib::commands", "command {} failed: {}", inv.name, e.what());
    inv.reply->reject(text_reply(e.what()));
  }
}

}  // namespace

bool Registry::dispatch(AppHandle& app, Invocation inv) const {
  auto it = entries_.find(inv.name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.spec->runs_inline) {
    run_call(app, entry.prepare, inv);
    return true;
  }
  std::string task_name = fmt::format("command {}", inv.name);
  auto reply = inv.reply;
  auto task = jyr_core::runtime::spawn(std::move(task_name),
                                       [&app, &entry, inv = std::move(inv)] { run_call(app, entry.prepare, inv); });
  // No thread could be had for it: the call is still answered, once.
  if (!task && reply) reply->reject(text_reply("the command could not be started: the system refused a new thread"));
  return true;
}

}  // namespace jyr_transfer_lib::commands
