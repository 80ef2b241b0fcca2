#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/json/json.hpp"

namespace jyr_transfer_lib::commands {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// Decodes one command argument. Records go through the strict record reader, so the texts of a
// failed decode are the reader's own; a Json argument is passed through as it came.
template <class T>
struct ArgCodec {
  static tl::expected<T, std::string> decode(const jyr_core::Json& value) {
    auto r = jyr_core::json::decode_value<T>(value);
    if (!r) return tl::unexpected(r.error().text());
    return std::move(*r);
  }
};

template <>
struct ArgCodec<jyr_core::Json> {
  static tl::expected<jyr_core::Json, std::string> decode(const jyr_core::Json& value) { return value; }
};

// An argument checked against a record with its own reader (`T::from_json_value`) and handed to
// the handler as it came.
template <class T>
struct Checked {
  jyr_core::Json raw;
};

template <class T>
struct ArgCodec<Checked<T>> {
  static tl::expected<Checked<T>, std::string> decode(const jyr_core::Json& value) {
    auto r = T::from_json_value(value);
    if (!r) return tl::unexpected(r.error().text());
    return Checked<T>{value};
  }
};

template <class T>
struct ArgCodec<std::optional<T>> {
  static tl::expected<std::optional<T>, std::string> decode(const jyr_core::Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = ArgCodec<T>::decode(value);
    if (!inner) return tl::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

}  // namespace jyr_transfer_lib::commands
