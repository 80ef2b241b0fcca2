#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::commands {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// Reads one command argument from the argument text with the strict reader: records, lists,
// enumerations and scalars by their descriptions, a Json argument as any value in which a key
// given twice is refused. std::optional<T> reads null as none.
// A channel argument: the text "__CHANNEL__:{id}" that the page's bridge writes for a channel.
platform::PageChannelRef read_page_channel(jyr_core::json::detail::Reader& r);

template <class T>
void read_arg(jyr_core::json::detail::Reader& r, std::optional<T>& out) {
  if constexpr (std::is_same_v<T, jyr_core::Json>) {
    out.emplace(r.read_json(true));
  } else if constexpr (std::is_same_v<T, platform::PageChannelRef>) {
    out.emplace(read_page_channel(r));
  } else if constexpr (is_optional_v<T>) {
    if (r.take_null()) {
      out.emplace(std::nullopt);
    } else {
      std::optional<typename T::value_type> inner;
      read_arg(r, inner);
      out.emplace(std::move(inner));
    }
  } else {
    T value{};
    jyr_core::json::detail::read_into(r, value);
    out.emplace(std::move(value));
  }
}

// Nothing, or the path helpers' error (Path "path contains a NUL byte") when a path in an
// argument holds a NUL, which would cut it short at the system call: every text of a value that
// is a path as a whole (`is_path`: a "pathArgs" key of the manifest), and in records the members
// declared with json::path_field. The registry checks every argument so before the handler runs;
// a handler that reads a Json argument into a record itself checks the record with this.
template <class T>
jyr_core::Result<void> check_arg_paths(const T& value, bool is_path = false) {
  std::optional<jyr_core::CoreError> refused;
  jyr_core::json::each_path(
      value,
      [&](std::string_view path) {
        auto ok = jyr_core::paths::check_no_nul(path);
        if (!ok) refused = std::move(ok.error());
        return ok.has_value();
      },
      is_path);
  if (refused) return tl::unexpected(std::move(*refused));
  return {};
}

// A handler's success value as the reply's JSON: Json as it is, a record by its `to_json()` or
// by its JSON description, nothing as null.
template <class R>
jyr_core::Json reply_value(R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, jyr_core::Json>) {
    return std::forward<R>(value);
  } else if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else {
    return jyr_core::json::write(value);
  }
}

template <class T>
jyr_core::Result<jyr_core::Json> to_reply(jyr_core::Result<T> result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return jyr_core::Json(nullptr);
  } else {
    return reply_value(std::move(*result));
  }
}

// The parts of a handler's signature: `Result<R> fn(AppState&, A...)`.
template <class F>
struct HandlerTraits : HandlerTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct HandlerTraits<R (*)(AppState&, A...)> {
  using Result = R;
  template <template <class...> class L>
  using Args = L<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct HandlerTraits<R(AppState&, A...)> : HandlerTraits<R (*)(AppState&, A...)> {};
template <class C, class R, class... A>
struct HandlerTraits<R (C::*)(AppState&, A...) const> : HandlerTraits<R (*)(AppState&, A...)> {};
template <class C, class R, class... A>
struct HandlerTraits<R (C::*)(AppState&, A...)> : HandlerTraits<R (*)(AppState&, A...)> {};

template <class... A>
struct TypeList {};

}  // namespace jyr_transfer_lib::commands
