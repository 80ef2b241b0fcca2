#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/error.hpp"
#include "core/json/json.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/commands/manifest.hpp"

namespace jyr_transfer_lib {
class AppHandle;
struct AppState;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;

// Settles one command call, exactly once, with the reply's JSON text.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string json_text) = 0;
};

// Thrown by a handler whose command answers a failure with a plain text rather than a
// CommandError; the call is rejected with that text (a JSON string) and nothing is logged.
class TextRejection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a handler whose failure is a CommandError written as it stands (a message that is not
// the template of a CoreError); the call is rejected with that error.
class CommandRejection : public std::runtime_error {
 public:
  explicit CommandRejection(jyr_core::CommandError error) : std::runtime_error(error.message), error_(std::move(error)) {}
  const jyr_core::CommandError& error() const { return error_; }

 private:
  jyr_core::CommandError error_;
};

// One call from the page: a name, its argument object as the JSON text that came with the call
// (read here with the strict reader; empty text reads as no arguments) or, in its place, a raw
// byte payload, the reply, and the window and page load the call came from (for the page's
// channels among the arguments).
struct Invocation {
  std::string name;
  std::string args = "{}";
  std::shared_ptr<Reply> reply;
  std::optional<std::vector<std::uint8_t>> bytes;
  // The label of the window whose page made the call; empty for callers without a window.
  std::string window;
  std::uint64_t page = 0;
};

std::string not_found_text(std::string_view name);
// The answers to arguments that are missing or do not decode (`why`: the reader's text with its
// credentials masked, json::DecodeError::masked_text).
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);
// Argument text that cannot be read outside the value of any argument key.
std::string invalid_request_text(std::string_view command, std::string_view why);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The handlers of the commands whose subsystems are built, each bound to its manifest entry.
class Registry {
 public:
  using Body = std::function<jyr_core::Result<Json>(AppState&)>;
  // Reads the arguments of a call; a plain text rejection when one is missing or unreadable.
  using Prepare = std::function<tl::expected<Body, std::string>(const Invocation&)>;

  // Registers `Result<R> fn(AppState& state, A... args)` under a manifest command: the argument
  // types are those of the handler's parameters after the state and line up with the command's
  // argument keys in the manifest; each is read once from the argument text. std::optional<T>
  // arguments may be missing or null. A path in them that holds a NUL (check_arg_paths) ends
  // the call with the path helpers' error before the handler runs. R is Json, a record (its `to_json()` or JSON description)
  // or void (the reply is null).
  template <class F>
  void add(std::string_view name, F fn) {
    add_typed(name, std::move(fn), typename HandlerTraits<std::decay_t<F>>::template Args<TypeList>{});
  }

  // Registers `Result<R> fn(AppState& state, const std::string& window)` under a manifest command
  // without arguments: the handler learns the label of the window whose page called it.
  template <class F>
  void add_from_window(std::string_view name, F fn) {
    const CommandSpec& spec = spec_for(name, 0);
    entries_[std::string(name)] =
        Entry{&spec, [&spec, fn = std::move(fn)](const Invocation& inv) -> tl::expected<Body, std::string> {
                auto args = prepare<>(spec, inv, std::index_sequence<>{});
                if (!args) return tl::unexpected(std::move(args.error()));
                return Body([fn, window = inv.window](AppState& state) { return to_reply(fn(state, window)); });
              }};
  }

  bool contains(std::string_view name) const { return entries_.count(std::string(name)) != 0; }
  // Takes a command out again; true when it was registered.
  bool remove(std::string_view name) { return entries_.erase(std::string(name)) != 0; }
  std::vector<std::string> names() const;

  // Runs a call: true when the name is a registered command (the call is then answered, now or
  // from its task); false when unknown, the call is left unanswered for the caller to reject.
  bool dispatch(AppHandle& app, Invocation inv) const;

 private:
  struct Entry {
    const CommandSpec* spec;
    Prepare prepare;
  };

  static const CommandSpec& spec_for(std::string_view name, std::size_t arity);
  static std::string fault_text(const CommandSpec& spec, const jyr_core::json::MemberError& fault);

  template <class F, class... A>
  void add_typed(std::string_view name, F fn, TypeList<A...>) {
    const CommandSpec& spec = spec_for(name, sizeof...(A));
    entries_[std::string(name)] =
        Entry{&spec, [&spec, fn = std::move(fn)](const Invocation& inv) -> tl::expected<Body, std::string> {
                auto args = prepare<A...>(spec, inv, std::index_sequence_for<A...>{});
                if (!args) return tl::unexpected(std::move(args.error()));
                if (auto ok = check_paths(spec, *args, std::index_sequence_for<A...>{}); !ok) {
                  return Body([refused = std::move(ok.error())](AppState&) -> jyr_core::Result<Json> {
                    return tl::unexpected(refused);
                  });
                }
                return Body([fn, args = std::move(*args)](AppState& state) mutable {
                  return to_reply(std::apply([&](auto&... a) { return fn(state, std::move(a)...); }, args));
                });
              }};
  }

  template <class... A, std::size_t... I>
  static tl::expected<std::tuple<A...>, std::string> prepare(const CommandSpec& spec, const Invocation& inv,
                                                             std::index_sequence<I...>) {
    if constexpr (sizeof...(A) > 0) {
      if (inv.bytes) return tl::unexpected(bytes_payload_text(spec.name, spec.args[0]));
    }
    std::tuple<std::optional<A>...> parts;
    if (!inv.bytes) {
      auto fault = jyr_core::json::read_members(
          inv.args, spec.args, [&](std::size_t index, jyr_core::json::detail::Reader& r) {
            ((index == I ? read_arg(r, std::get<I>(parts)) : void()), ...);
          });
      if (fault) return tl::unexpected(fault_text(spec, *fault));
    }
    std::optional<std::string> missing;
    (fill_missing<A>(spec, spec.args[I], std::get<I>(parts), missing), ...);
    if (missing) return tl::unexpected(std::move(*missing));
    (bind_to_call(std::get<I>(parts), inv), ...);
    return std::tuple<A...>(std::move(*std::get<I>(parts))...);
  }

  // The paths of the arguments (check_arg_paths), in key order; the first refusal.
  template <class... A, std::size_t... I>
  static jyr_core::Result<void> check_paths(const CommandSpec& spec, const std::tuple<A...>& args,
                                            std::index_sequence<I...>) {
    jyr_core::Result<void> ok;
    ((ok = ok ? check_arg_paths(std::get<I>(args), spec.is_path_arg(spec.args[I])) : ok), ...);
    return ok;
  }

  // A page's channel belongs to the page that made the call.
  template <class A>
  static void bind_to_call(std::optional<A>& part, const Invocation& inv) {
    if constexpr (std::is_same_v<A, platform::PageChannelRef>) {
      part->window = inv.window;
      part->page = inv.page;
    }
  }

  template <class A>
  static void fill_missing(const CommandSpec& spec, std::string_view key, std::optional<A>& part,
                           std::optional<std::string>& missing) {
    if (part || missing) return;
    if constexpr (is_optional_v<A>) {
      part.emplace(std::nullopt);
    } else {
      missing = missing_key_text(spec.name, key);
    }
  }

  std::map<std::string, Entry, std::less<>> entries_;
};

// Serialises a handler's result into the reply (a CommandError object for a failure); bytes that
// are not UTF-8 in either are written as U+FFFD.
void settle(Reply& reply, const jyr_core::Result<Json>& result);

// A whole reply whose JSON text the handler wrote itself, for a reply too large to build as one
// document first (a listing of half a million entries): settle passes the text on as it is. The
// handler answers a JSON text it made with the library's own writer, compact and UTF-8.
Json raw_json_reply(std::vector<std::uint8_t> text);

}  // namespace jyr_transfer_lib::commands
