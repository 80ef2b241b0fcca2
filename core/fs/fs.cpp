#include "core/fs/fs.hpp"

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace jyr_core::fs {

std::string_view entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Dir: return "dir";
    case EntryKind::Symlink: return "symlink";
    case EntryKind::Other: return "other";
  }
  return "other";
}

std::optional<EntryKind> entry_kind_from_text(std::string_view text) {
  if (text == "file") return EntryKind::File;
  if (text == "dir") return EntryKind::Dir;
  if (text == "symlink") return EntryKind::Symlink;
  if (text == "other") return EntryKind::Other;
  return std::nullopt;
}

// ---- defaults -------------------------------------------------------------------------------

Result<CommandOutput> FileSystem::run(std::string_view) {
  return fail(CoreError::protocol("this connection cannot run commands; use SFTP"));
}

Result<TerminalHandle> FileSystem::open_terminal(std::uint32_t, std::uint32_t) {
  return fail(CoreError::protocol("this connection has no terminal; use SFTP"));
}

Result<void> FileSystem::chmod(std::string_view, std::uint32_t) {
  return fail(CoreError::protocol("this connection cannot change permissions"));
}

Result<void> FileSystem::chown(std::string_view, std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
  return fail(CoreError::protocol("this connection cannot change owners"));
}

Result<void> FileSystem::close() { return {}; }

std::string FileSystem::join(std::string_view dir, std::string_view name) const { return default_join(dir, name); }

std::string FileSystem::parent(std::string_view path) const { return default_parent(path); }

std::string default_join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (dir.empty() || dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Trailing "/" are removed, then the text before the last "/" is the parent; "/" when no "/"
// is left or the last one is the first character.
std::string default_parent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

Result<void> FileSystem::ensure_dir(std::string_view path) {
  if (path.empty() || path == "/") return {};
  auto st = stat(path);
  if (!st) return fail(std::move(st.error()));
  if (*st) {
    if ((*st)->kind == EntryKind::Dir) return {};
    return fail(CoreError::path(fmt::format("{} exists and is not a directory", path)));
  }
  std::string up = parent(path);
  if (up != path) {
    if (auto r = ensure_dir(up); !r) return r;
  }
  auto made = mkdir(path);
  if (made) return {};
  // Another writer may have created it in between.
  auto again = stat(path);
  if (!again) return fail(std::move(again.error()));
  if (*again && (*again)->kind == EntryKind::Dir) return {};
  return made;
}

Result<void> FileSystem::remove_all(std::string_view path) {
  auto st = stat(path);
  if (!st) return fail(std::move(st.error()));
  if (!*st) return {};
  if ((*st)->kind != EntryKind::Dir) return remove_file(path);
  auto entries = list(path);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& e : *entries) {
    if (auto r = remove_all(e.path); !r) return r;
  }
  return remove_dir(path);
}

// ---- Entry JSON -----------------------------------------------------------------------------

Json entry_to_json(const Entry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = std::string(entry_kind_text(e.kind));
  j["size"] = e.size;
  j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
  j["permissions"] = e.permissions ? Json(*e.permissions) : Json(nullptr);
  j["hidden"] = e.hidden;
  j["owner"] = e.owner ? Json(*e.owner) : Json(nullptr);
  j["group"] = e.group ? Json(*e.group) : Json(nullptr);
  return j;
}

Json entries_to_json(const std::vector<Entry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(entry_to_json(e));
  return arr;
}

std::string serialize_entries(const std::vector<Entry>& entries) {
  // Invalid UTF-8 cannot reach here from the local backend (names are converted lossily);
  // replace rather than throw for any other source.
  return entries_to_json(entries).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

struct ReadFailure {
  std::string message;
};

// What a JSON value is, in the words of the error messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void wrong_type(const Json& v, std::string_view expected) {
  throw ReadFailure{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

const Json& required(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ReadFailure{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string read_string(const Json& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return read_string(*it);
}

Entry entry_from_object(const Json& obj) {
  if (!obj.is_object()) wrong_type(obj, "struct Entry");
  Entry e;
  e.name = read_string(required(obj, "name"));
  e.path = read_string(required(obj, "path"));
  const Json& kind = required(obj, "kind");
  if (!kind.is_string()) wrong_type(kind, "a string");
  auto k = entry_kind_from_text(kind.get_ref<const std::string&>());
  if (!k) {
    throw ReadFailure{fmt::format("unknown variant `{}`, expected one of `file`, `dir`, `symlink`, `other`",
                                  kind.get_ref<const std::string&>())};
  }
  e.kind = *k;
  const Json& size = required(obj, "size");
  if (size.is_number_unsigned()) {
    e.size = size.get<std::uint64_t>();
  } else {
    wrong_type(size, "u64");
  }
  if (auto it = obj.find("modified"); it != obj.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      // Unsigned values above the signed range do not fit.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw ReadFailure{fmt::format("invalid value: integer `{}`, expected i64", it->get<std::uint64_t>())};
      }
      e.modified = it->get<std::int64_t>();
    } else {
      wrong_type(*it, "i64");
    }
  }
  e.permissions = read_opt_string(obj, "permissions");
  const Json& hidden = required(obj, "hidden");
  if (!hidden.is_boolean()) wrong_type(hidden, "a boolean");
  e.hidden = hidden.get<bool>();
  e.owner = read_opt_string(obj, "owner");
  e.group = read_opt_string(obj, "group");
  return e;
}

// Parses JSON text and refuses a key given twice in one object (the plain parser would keep
// one of them silently).
Json parse_refusing_duplicates(std::string_view text) {
  std::vector<std::vector<std::string>> seen;  // keys per open object
  auto cb = [&seen](int, nlohmann::json::parse_event_t ev, Json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start: seen.emplace_back(); break;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        auto& keys = seen.back();
        for (const auto& k : keys) {
          if (k == key) throw ReadFailure{fmt::format("duplicate field `{}`", key)};
        }
        keys.push_back(key);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::parse_error&) {
    throw ReadFailure{"malformed JSON"};
  }
}

template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const ReadFailure& e) {
    return fail(CoreError::invalid(e.message));
  } catch (const std::exception& e) {
    return fail(CoreError::invalid(e.what()));
  }
}

}  // namespace

Result<Entry> read_entry(std::string_view json_text) {
  return guarded([&] { return entry_from_object(parse_refusing_duplicates(json_text)); });
}

Result<std::vector<Entry>> read_entries(std::string_view json_text) {
  return guarded([&] {
    Json arr = parse_refusing_duplicates(json_text);
    if (!arr.is_array()) wrong_type(arr, "a sequence");
    std::vector<Entry> out;
    out.reserve(arr.size());
    for (const auto& item : arr) out.push_back(entry_from_object(item));
    return out;
  });
}

}  // namespace jyr_core::fs
