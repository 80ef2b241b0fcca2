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
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/error.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/commands/manifest.hpp"

namespace jyr_transfer_lib {
class AppHandle;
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

// One call from the page: a name, its arguments (a JSON object, or a raw byte payload) and the reply.
struct Invocation {
  std::string name;
  std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
  std::shared_ptr<Reply> reply;
};

std::string not_found_text(std::string_view name);
// The answers to arguments that are missing or do not decode.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);

// The handlers of the commands whose subsystems are built, each bound to its manifest entry.
class Registry {
 public:
  using Body = std::function<jyr_core::Result<Json>()>;
  // Reads the arguments of a call; a plain text rejection when one is missing or unreadable.
  using Prepare = std::function<tl::expected<Body, std::string>(AppHandle&, const Invocation&)>;

  // Registers `fn(AppHandle&, A...) -> Result<Json>` under a manifest command. The argument types
  // line up with the command's argument keys; std::optional<T> arguments may be missing or null.
  template <class... A, class F>
  void add(std::string_view name, F fn) {
    const CommandSpec& spec = spec_for(name, sizeof...(A));
    entries_[std::string(name)] = Entry{&spec, [&spec, fn](AppHandle& app, const Invocation& inv)
                                                   -> tl::expected<Body, std::string> {
      return prepare<A...>(spec, inv, std::index_sequence_for<A...>{}).map([&app, fn](auto&& args) {
        return Body([&app, fn, args = std::move(args)]() mutable {
          return std::apply([&](auto&... a) { return fn(app, std::move(a)...); }, args);
        });
      });
    }};
  }

  bool contains(std::string_view name) const { return entries_.count(std::string(name)) != 0; }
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

  template <class... A, std::size_t... I>
  static tl::expected<std::tuple<A...>, std::string> prepare(const CommandSpec& spec, const Invocation& inv,
                                                             std::index_sequence<I...>) {
    std::optional<std::string> error;
    std::tuple<std::optional<A>...> parts;
    (void)((read_arg<A>(spec, inv, spec.args[I], std::get<I>(parts), error)) && ...);
    if (error) return tl::unexpected(std::move(*error));
    return std::tuple<A...>(std::move(*std::get<I>(parts))...);
  }

  template <class A>
  static bool read_arg(const CommandSpec& spec, const Invocation& inv, std::string_view key, std::optional<A>& out,
                       std::optional<std::string>& error) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(inv.payload)) {
      error = fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                          spec.name, key);
      return false;
    }
    const Json& args = std::get<Json>(inv.payload);
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) value = &*it;
    }
    if (!value) {
      if constexpr (is_optional_v<A>) {
        out.emplace(std::nullopt);
        return true;
      } else {
        error = missing_key_text(spec.name, key);
        return false;
      }
    }
    auto decoded = ArgCodec<A>::decode(*value);
    if (!decoded) {
      error = invalid_args_text(spec.name, key, decoded.error());
      return false;
    }
    out.emplace(std::move(*decoded));
    return true;
  }

  std::map<std::string, Entry, std::less<>> entries_;
};

// Serialises a handler's result into the reply (a CommandError object for a failure); bytes that
// are not UTF-8 in either are written as U+FFFD.
void settle(Reply& reply, const jyr_core::Result<Json>& result);

}  // namespace jyr_transfer_lib::commands
