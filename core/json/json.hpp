#pragma once

// The strict record reader and the compact writer.
//
// Every record is described once, by a specialisation of `Describe<T>`:
//
//   template <> struct jyr_core::json::Describe<Proxy> {
//     static constexpr std::string_view name = "ProxyConfig";   // "struct ProxyConfig" in messages
//     static constexpr auto fields = std::tuple{
//         field("kind", &Proxy::kind),                        // required
//         field("port", &Proxy::port),
//         field("username", &Proxy::username, optional),      // null or missing -> absent
//         field("retries", &Proxy::retries, defaulted),       // missing -> value of Proxy{}
//     };
//   };
//
// Enumerations list their texts in the order of their values (0, 1, 2, ...):
//
//   template <> struct jyr_core::json::Describe<ProxyKind> {
//     static constexpr auto names = names_of("socks5", "http");
//   };
//
// A union tagged by a member is a std::variant of alternative structs; `names` gives the tag
// text of each alternative in order, each alternative is described like a record (its `name` is
// the variant's own name, "KeyFile" in "struct variant AuthMode::KeyFile"); an empty struct
// without a description is a variant without data:
//
//   template <> struct jyr_core::json::Describe<AuthMode> {   // AuthMode = std::variant<...>
//     static constexpr std::string_view name = "AuthMode";
//     static constexpr std::string_view tag = "type";
//     static constexpr auto names = names_of("password", "key_file");
//   };
//
// A member that names a file or folder is declared with `path_field("local_path", ...)` in place
// of `field`: it reads and writes the same, and `each_path` finds its texts.
//
// Member types: std::string, bool, the integer types (range-checked to their width), double,
// Json (any value), std::optional<T> (null reads as absent), std::vector<T>,
// std::map<std::string, T>, described records, enumerations and tagged unions.
//
// Presence of a member when its key is missing:
//   required  : "missing field `x`"; a std::optional member reads as absent instead, but in the
//               array form of the record it must still be given (it may be null);
//   defaulted : the member keeps the value of a default-constructed record (both forms);
//   optional  : for std::optional members: absent (both forms); on other members the same as
//               defaulted.
// Null is accepted only by std::optional members and by Json members.
//
// Reading accepts a record as an object (members in any order, unknown members skipped, a
// member given twice refused) or as an array of its members in declaration order; an
// enumeration as its text or as {"text":null}; a tagged union as an object whose tag member may
// stand anywhere, or as an array whose first element is the tag. Writing gives compact JSON with
// every member in declaration order, absent values as null, tags first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/error.hpp"

namespace jyr_core::json {

template <class T>
struct Describe;

enum class Presence : std::uint8_t { Required, Defaulted, Optional };
inline constexpr Presence required = Presence::Required;
inline constexpr Presence defaulted = Presence::Defaulted;
inline constexpr Presence optional = Presence::Optional;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  bool path = false;  // names a file or folder (see each_path)
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence presence = Presence::Required) {
  return Field<T, M>{key, member, presence};
}

// A member whose texts name files or folders (a text, an optional text or a list of them). It
// reads and writes as `field` does; each_path finds its texts.
template <class T, class M>
constexpr Field<T, M> path_field(std::string_view key, M T::*member, Presence presence = Presence::Required) {
  return Field<T, M>{key, member, presence, true};
}

// The texts of an enumeration's values or of a tagged union's alternatives, in order.
template <class... S>
constexpr std::array<std::string_view, sizeof...(S)> names_of(const S&... texts) {
  return {std::string_view(texts)...};
}

// Line (from 1) and column (bytes consumed on that line) of a reading fault.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading failure: the reader's message and, when reading text, where it happened.
struct DecodeError {
  std::string message;
  std::optional<Position> position;
  // The message, followed by " at line {} column {}" when there is a position.
  std::string text() const;
  // text() with credentials masked (redact::mask_secrets) for an error shown or logged. A value
  // that the message quotes from the text read is masked on its own, so the quote or backtick
  // that closes it and the words after it stay as they are.
  std::string masked_text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The conversion every caller uses: Database with the reader's text.
inline CoreError to_core_error(const DecodeError& err) { return CoreError::database(err.text()); }

namespace detail {

// Internal failure of a read; never leaves this module's entry points.
struct ReadFailure {
  std::string message;
  std::optional<std::size_t> index;  // byte index into the text where the fault was detected
};

// How a record or a container member reads its kind in messages: kind + outer [+ "::" + inner].
struct Name {
  std::string_view kind;
  std::string_view outer;
  std::string_view inner = {};
  std::string str() const;
};

struct Document;

// The reading machinery shared by all described types. The templates below call it; the
// syntax, the positions and the messages live in reader.cpp.
class Reader {
 public:
  enum class Form : std::uint8_t { Map, Seq };

  static Reader from_text(std::string_view text);
  static Reader from_value(const Json& value);
  Reader(Reader&&) noexcept;
  ~Reader();

  std::string read_string();
  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expecting);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expecting);
  double read_float();
  // Any value; with `strict_keys` a key given twice in one object is refused.
  Json read_json(bool strict_keys);
  // For optional members: true (and the null consumed) when the value is null.
  bool take_null();
  std::size_t read_enum(std::span<const std::string_view> names);

  // Records: an object or an array of the members.
  Form begin_record(const Name& name);
  // Lists and maps.
  void begin_seq();
  void begin_map();
  // Next member key of the current object, nullptr at its end.
  const std::string* next_key();
  // The ':' after a key.
  void colon();
  // Skips the value of an unknown member.
  void skip_value();
  // True when the current array has another element.
  bool next_element();
  void end_map();
  void end_seq();
  // End of a record in array form: more elements than members are refused.
  void end_record_seq();

  // Tagged unions: reads the tag, keeps the other members for the variant, and returns the
  // index of the variant. The variant's members are then read in the given form, up to
  // end_map()/end_record_seq(); end_tagged() returns to the text after the union.
  std::size_t begin_tagged(std::string_view tag, std::span<const std::string_view> names, std::string_view name,
                           Form& form);
  void end_tagged() noexcept;

  // Gives a failure without position the position of the container being read (the point
  // after the container's closing bracket or the following separator).
  void fix(ReadFailure& failure, Form form) const;
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_invalid_length(std::size_t length, const Name& name, std::size_t fields) const;

  // The members of the top-level object read by key, as for a command's argument object:
  // `read(i)` reads the value of keys[i] from this reader, other members are skipped, a key of
  // `keys` given twice is refused, and a top-level value that is no object has no members.
  // While a value of `keys` is read, `in_key` holds its index.
  void read_members(std::span<const std::string_view> keys, const std::function<void(std::size_t)>& read,
                    std::optional<std::size_t>& in_key);
  // The members of the top-level object, each with the text of its value as it stands. The
  // values are checked for syntax but not against the nesting limit: they are read later.
  std::vector<std::pair<std::string, std::string_view>> raw_members();

  // After the top-level value: only white space may follow.
  void finish();
  DecodeError error_of(const ReadFailure& failure) const;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

class Writer {
 public:
  Writer();
  Writer(Writer&&) noexcept;
  ~Writer();
  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void real(double value);
  void string(std::string_view value);
  void value(const Json& value);
  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();
  Json take();
  std::string dump() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T, class C, class A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
concept Record = requires { Describe<T>::fields; };
template <class T>
concept Enumeration = std::is_enum_v<T> && requires { Describe<T>::names; };
template <class T>
concept Tagged = is_variant<T>::value && requires { Describe<T>::tag; };
template <class T>
concept UnitVariant = std::is_empty_v<T> && !Record<T>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <Integer T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

template <class T>
constexpr auto fields_of() {
  if constexpr (Record<T>) {
    return Describe<T>::fields;
  } else {
    return std::tuple<>{};
  }
}

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

template <class T>
void read_into(Reader& r, T& out);

template <class T>
void read_fields(Reader& r, T& out, Reader::Form form, const Name& name) {
  static constexpr auto fields = fields_of<T>();
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  constexpr auto seq = std::make_index_sequence<n>{};
  try {
    if (form == Reader::Form::Map) {
      [[maybe_unused]] std::array<bool, n> seen{};
      while (const std::string* key = r.next_key()) {
        bool known = false;
        for_each_field(
            fields,
            [&](auto index, const auto& f) {
              if (known || f.key != *key) return;
              known = true;
              if (seen[index]) r.fail(duplicate_field(f.key));
              seen[index] = true;
              r.colon();
              read_into(r, out.*(f.member));
            },
            seq);
        if (!known) {
          r.colon();
          r.skip_value();
        }
      }
      for_each_field(
          fields,
          [&](auto index, const auto& f) {
            if (seen[index]) return;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if constexpr (is_optional<M>::value) {
              if (f.presence != Presence::Defaulted) (out.*(f.member)).reset();
            } else {
              if (f.presence == Presence::Required) r.fail(missing_field(f.key));
            }
          },
          seq);
    } else {
      bool ended = false;
      for_each_field(
          fields,
          [&](auto index, const auto& f) {
            if (!ended && r.next_element()) {
              read_into(r, out.*(f.member));
              return;
            }
            ended = true;
            if (f.presence == Presence::Required) r.fail_invalid_length(index, name, n);
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if constexpr (is_optional<M>::value) {
              if (f.presence == Presence::Optional) (out.*(f.member)).reset();
            }
          },
          seq);
    }
  } catch (ReadFailure& failure) {
    r.fix(failure, form);
    throw;
  }
  if (form == Reader::Form::Map) {
    r.end_map();
  } else {
    r.end_record_seq();
  }
}

template <class V, std::size_t I = 0>
V read_alternative(Reader& r, std::size_t index, Reader::Form form) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (index != I) return read_alternative<V, I + 1>(r, index, form);
  }
  using Alt = std::variant_alternative_t<I, V>;
  V out{std::in_place_index<I>};
  std::string_view inner;
  if constexpr (Record<Alt>) inner = Describe<Alt>::name;
  read_fields(r, std::get<I>(out), form, Name{"struct variant ", Describe<V>::name, inner});
  return out;
}

template <class V>
V read_tagged(Reader& r) {
  using D = Describe<V>;
  static_assert(std::size(D::names) == std::variant_size_v<V>, "one tag text per alternative");
  Reader::Form form = Reader::Form::Map;
  std::size_t index = r.begin_tagged(D::tag, D::names, D::name, form);
  struct Scope {
    Reader& r;
    ~Scope() { r.end_tagged(); }
  } scope{r};
  return read_alternative<V>(r, index, form);
}

template <class T>
void read_into(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = r.read_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (Enumeration<T>) {
    out = static_cast<T>(r.read_enum(Describe<T>::names));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         integer_name<T>()));
    } else {
      out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), integer_name<T>()));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(r.read_float());
  } else if constexpr (std::is_same_v<T, Json>) {
    out = r.read_json(false);
  } else if constexpr (is_optional<T>::value) {
    if (r.take_null()) {
      out.reset();
    } else {
      typename T::value_type value{};
      read_into(r, value);
      out = std::move(value);
    }
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    r.begin_seq();
    try {
      while (r.next_element()) {
        typename T::value_type value{};
        read_into(r, value);
        out.push_back(std::move(value));
      }
    } catch (ReadFailure& failure) {
      r.fix(failure, Reader::Form::Seq);
      throw;
    }
    r.end_seq();
  } else if constexpr (is_text_map<T>::value) {
    out.clear();
    r.begin_map();
    try {
      while (const std::string* key = r.next_key()) {
        std::string k = *key;
        r.colon();
        typename T::mapped_type value{};
        read_into(r, value);
        out.insert_or_assign(std::move(k), std::move(value));
      }
    } catch (ReadFailure& failure) {
      r.fix(failure, Reader::Form::Map);
      throw;
    }
    r.end_map();
  } else if constexpr (Tagged<T>) {
    out = read_tagged<T>(r);
  } else if constexpr (Record<T>) {
    Name name{"struct ", Describe<T>::name};
    T value{};
    Reader::Form form = r.begin_record(name);
    read_fields(r, value, form, name);
    out = std::move(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

template <class T>
void write_into(Writer& w, const T& v);

template <class T>
void write_fields(Writer& w, const T& v) {
  static constexpr auto fields = fields_of<T>();
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  for_each_field(
      fields,
      [&](auto, const auto& f) {
        w.key(f.key);
        write_into(w, v.*(f.member));
      },
      std::make_index_sequence<n>{});
}

template <class T>
void write_into(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Enumeration<T>) {
    constexpr auto& names = Describe<T>::names;
    const auto index = static_cast<std::size_t>(v);
    w.string(index < names.size() ? names[index] : std::string_view{});
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.real(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Json>) {
    w.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_into(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_into(w, item);
    w.end_array();
  } else if constexpr (is_text_map<T>::value) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      write_into(w, item);
    }
    w.end_object();
  } else if constexpr (Tagged<T>) {
    std::visit(
        [&](const auto& alt) {
          w.begin_object();
          w.key(Describe<T>::tag);
          w.string(Describe<T>::names[v.index()]);
          write_fields(w, alt);
          w.end_object();
        },
        v);
  } else if constexpr (Record<T>) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

template <class T, class F>
bool visit_paths(const T& v, F& visit, bool texts_are_paths) {
  if constexpr (std::is_same_v<T, std::string>) {
    return !texts_are_paths || visit(std::string_view(v));
  } else if constexpr (is_optional<T>::value) {
    return !v || visit_paths(*v, visit, texts_are_paths);
  } else if constexpr (is_vector<T>::value) {
    for (const auto& item : v)
      if (!visit_paths(item, visit, texts_are_paths)) return false;
    return true;
  } else if constexpr (is_text_map<T>::value) {
    for (const auto& [key, item] : v)
      if (!visit_paths(item, visit, texts_are_paths)) return false;
    return true;
  } else if constexpr (Tagged<T>) {
    return std::visit([&](const auto& alt) { return visit_paths(alt, visit, texts_are_paths); }, v);
  } else if constexpr (Record<T>) {
    static constexpr auto fields = fields_of<T>();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    bool go_on = true;
    for_each_field(
        fields,
        [&](auto, const auto& f) {
          if (go_on) go_on = visit_paths(v.*(f.member), visit, texts_are_paths || f.path);
        },
        std::make_index_sequence<n>{});
    return go_on;
  } else {
    // Scalars, enumerations, variants without data and Json values hold no path.
    return true;
  }
}

template <class T>
tl::expected<T, DecodeError> run(Reader& r, bool top_level_text) {
  try {
    T value{};
    read_into(r, value);
    if (top_level_text) r.finish();
    return value;
  } catch (const ReadFailure& failure) {
    return tl::unexpected(r.error_of(failure));
  }
}

tl::expected<Reader, DecodeError> open_text(std::string_view text);

}  // namespace detail

// A failure while the members of an argument object were read: the reader's error, and the
// index of the key whose value was being read (none for a fault outside those values).
struct MemberError {
  DecodeError error;
  std::optional<std::size_t> key;
};

// Reads the members of the object in `text` by key (see Reader::read_members); text that is only
// white space has no members. Use: `read(i, reader)` calls detail::read_into for keys[i].
std::optional<MemberError> read_members(std::string_view text, std::span<const std::string_view> keys,
                                        const std::function<void(std::size_t, detail::Reader&)>& read);

// The members of the object in `text`, each with its value's text as it stands, in text order.
tl::expected<std::vector<std::pair<std::string, std::string_view>>, DecodeError> object_members(
    std::string_view text);

// Reads one value of a described type from JSON text; only white space may surround it.
template <class T>
tl::expected<T, DecodeError> decode(std::string_view text) {
  auto reader = detail::open_text(text);
  if (!reader) return tl::unexpected(reader.error());
  return detail::run<T>(*reader, true);
}

// Reads one value of a described type from an already parsed value (command arguments,
// elements of a file); the messages carry no position.
template <class T>
tl::expected<T, DecodeError> decode_value(const Json& value) {
  auto reader = detail::Reader::from_value(value);
  return detail::run<T>(reader, false);
}

// The same, with the failure as CoreError::Database carrying the reader's text.
template <class T>
Result<T> read(std::string_view text) {
  auto r = decode<T>(text);
  if (!r) return fail(to_core_error(r.error()));
  return std::move(*r);
}

template <class T>
Result<T> read_value(const Json& value) {
  auto r = decode_value<T>(value);
  if (!r) return fail(to_core_error(r.error()));
  return std::move(*r);
}

// Any JSON value, read with the same strict syntax; a key given twice in one object is refused
// with "duplicate field `{}`".
tl::expected<Json, DecodeError> decode_strict(std::string_view text);
// The same syntax for a whole document that is picked apart afterwards: a key given twice keeps
// its last value, as in a parsed value.
tl::expected<Json, DecodeError> decode_document(std::string_view text);
Result<Json> parse_strict(std::string_view text);

// Calls `visit(std::string_view)` for each text in `value` that names a file or folder: the texts
// of members declared with path_field, in records, tagged unions, lists, maps and optionals at any
// depth, and with `texts_are_paths` every text of the value. Stops at the first visit that answers
// false, and answers false then; true when every visit answered true.
template <class T, class F>
bool each_path(const T& value, F&& visit, bool texts_are_paths = false) {
  return detail::visit_paths(value, visit, texts_are_paths);
}

// The JSON value of a described type: every member in declaration order, absent values as null.
// (Callers that use the returned value include <nlohmann/json.hpp>.)
template <class T, class J = Json>
J write(const T& value) {
  detail::Writer w;
  detail::write_into(w, value);
  return w.take();
}

// The compact text of the same value.
template <class T>
std::string write_text(const T& value) {
  detail::Writer w;
  detail::write_into(w, value);
  return w.dump();
}

}  // namespace jyr_core::json
