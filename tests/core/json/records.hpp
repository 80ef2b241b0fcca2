/*
 * Declares sample records together with the descriptions that let the JSON code handle them. The
 * types are plain structs, enumerations and variants in the namespace fixture; the Describe
 * specialisations after it give them their JSON names, their field order and the marks for members
 * that may be missing. Names pair with enumerators or variant alternatives by position, and the
 * order of the fields is also the order of the array form. The message tests quote these names and
 * field counts, so a change here shows up in their expected texts.
 */
#pragma once

// Records shaped like the system's own, described once for the reader and the writer.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace fixture {

namespace json = jyr_core::json;
using namespace std::string_view_literals;

// The order must match the texts in Describe<Protocol>::names, which carry no enumerator of their
// own: FtpsImplicit is fourth here and ftps_implicit fourth there. Inserting an entry in the
// middle of only one list would shift the meaning of those after it.
enum class Protocol { Sftp, Ftp, Ftps, FtpsImplicit, S3, Webdavs, Webdav, Device };
enum class ProxyKind { Socks5, Http };
enum class Theme { System, Light, Dark };
enum class Provider { Anthropic, OpenaiCompatible };

// No data, but a type of its own so that the variant can tell the login kinds apart. Comparing
// whole records needs operator== on each alternative, hence on the empty ones too.
struct AuthPassword {
  friend bool operator==(const AuthPassword&, const AuthPassword&) = default;
};
struct AuthKeyFile {
  std::string path;
  friend bool operator==(const AuthKeyFile&, const AuthKeyFile&) = default;
};
struct AuthAsk {
  friend bool operator==(const AuthAsk&, const AuthAsk&) = default;
};
struct AuthAnonymous {
  friend bool operator==(const AuthAnonymous&, const AuthAnonymous&) = default;
};
struct AuthAgent {
  friend bool operator==(const AuthAgent&, const AuthAgent&) = default;
};
using AuthMode = std::variant<AuthPassword, AuthKeyFile, AuthAsk, AuthAnonymous, AuthAgent>;

struct ProxyConfig {
  ProxyKind kind = ProxyKind::Socks5;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct JumpHost {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  // Starts as AuthPassword, since a variant default-constructs its first alternative.
  AuthMode auth;
  friend bool operator==(const JumpHost&, const JumpHost&) = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::optional<std::string> folder;
  Protocol protocol = Protocol::Sftp;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  AuthMode auth;
  std::optional<std::string> remote_path;
  std::optional<std::string> local_path;
  std::optional<bool> passive_mode;
  bool favorite = false;
  std::optional<std::string> notes;
  std::optional<std::string> web_url;
  std::optional<std::string> web_root;
  std::optional<ProxyConfig> proxy;
  std::optional<JumpHost> jump;
  std::optional<std::string> region;
  bool managed = false;
  std::uint32_t keep_deleted_days = 0;
  std::optional<std::string> versions_path;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Interval {
  std::uint32_t minutes = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};
struct Daily {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const Daily&, const Daily&) = default;
};
struct Weekly {
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const Weekly&, const Weekly&) = default;
};
using Timetable = std::variant<Interval, Daily, Weekly>;

// The defaults size_time and 2 differ from an empty string and zero, so a comparison can tell
// these initialisers from bare type defaults.
struct CompareOptions {
  std::string compare_by = "size_time";
  std::int64_t tolerance_secs = 2;
  bool include_hidden = false;
  std::vector<std::string> exclude;
  friend bool operator==(const CompareOptions&, const CompareOptions&) = default;
};

struct Job {
  std::string id;
  bool enabled = false;
  bool delete_extra = false;
  CompareOptions options;
  Timetable timetable;
  std::optional<std::int64_t> last_run;
  std::int64_t created_at = 0;
  friend bool operator==(const Job&, const Job&) = default;
};

struct AiConnection {
  std::string id;
  Provider provider = Provider::Anthropic;
  friend bool operator==(const AiConnection&, const AiConnection&) = default;
};

struct Settings {
  std::uint64_t max_concurrent = 10;
  Theme theme = Theme::System;
  std::vector<AiConnection> ai_connections;
  std::optional<std::string> ai_active;
  bool notify = true;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Block {
  std::string id;
  // Typed as Json, so its shape is not prescribed; the nesting row puts its deep list here.
  jyr_core::Json input;
  std::map<std::string, std::int64_t> counts;
  double weight = 0;
  friend bool operator==(const Block&, const Block&) = default;
};

// A union whose variant holds another union, an enumeration and a record: all of them are read
// from the kept members of the outer object.
struct Wrapped {
  Timetable inner;
  Theme theme = Theme::System;
  std::optional<ProxyConfig> proxy;
  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};
using Outer = std::variant<Wrapped, AuthAsk>;

}  // namespace fixture

using namespace std::string_view_literals;

// A specialisation has to be declared in a namespace that encloses jyr_core::json, so these stand
// after fixture is closed, and before the first use that needs them.
template <>
struct jyr_core::json::Describe<fixture::Protocol> {
  // Besides matching the text, the names are listed in this order in the unknown variant message.
  static constexpr std::array names{"sftp"sv, "ftp"sv, "ftps"sv, "ftps_implicit"sv,
                                    "s3"sv,   "webdavs"sv, "webdav"sv, "device"sv};
};
template <>
struct jyr_core::json::Describe<fixture::ProxyKind> {
  // Two names change the wording to "expected `socks5` or `http`"; longer lists read "expected one
  // of".
  static constexpr std::array names{"socks5"sv, "http"sv};
};
template <>
struct jyr_core::json::Describe<fixture::Theme> {
  static constexpr std::array names{"system"sv, "light"sv, "dark"sv};
};
template <>
struct jyr_core::json::Describe<fixture::Provider> {
  // With a single name the message reads "expected `anthropic`", without a list.
  static constexpr std::array names{"anthropic"sv};
};

template <>
struct jyr_core::json::Describe<fixture::AuthKeyFile> {
  // Quoted after the union's name, as in "struct variant AuthMode::KeyFile with 1 element"; the
  // count matches the single entry in fields.
  static constexpr std::string_view name = "KeyFile";
  static constexpr auto fields = std::tuple{field("path", &fixture::AuthKeyFile::path)};
};
// The key is the std::variant type itself, as AuthMode is only an alias. Another alias with the
// same alternatives in the same order would be the same type and could not have a description of
// its own.
template <>
struct jyr_core::json::Describe<fixture::AuthMode> {
  static constexpr std::string_view name = "AuthMode";
  // The key that selects the alternative. It stands beside the variant's own members and may come
  // last in the object.
  static constexpr std::string_view tag = "type";
  // Paired with the alternatives by index: key_file is second, like AuthKeyFile in the variant.
  static constexpr std::array names{"password"sv, "key_file"sv, "ask"sv, "anonymous"sv, "agent"sv};
};

template <>
struct jyr_core::json::Describe<fixture::ProxyConfig> {
  using T = fixture::ProxyConfig;
  static constexpr std::string_view name = "ProxyConfig";
  // optional is the marker from jyr_core::json, found because the initialiser is inside the
  // specialisation; it is not std::optional. The array ["socks5","h"] is refused with length 2
  // because port, the third field, has no such mark.
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("host", &T::host),
                                            field("port", &T::port), field("username", &T::username, optional)};
};
template <>
struct jyr_core::json::Describe<fixture::JumpHost> {
  using T = fixture::JumpHost;
  static constexpr std::string_view name = "JumpHost";
  static constexpr auto fields = std::tuple{field("host", &T::host), field("port", &T::port),
                                            field("username", &T::username), field("auth", &T::auth)};
};
template <>
struct jyr_core::json::Describe<fixture::Profile> {
  using T = fixture::Profile;
  static constexpr std::string_view name = "Profile";
  // The order is part of the format: the array form reads by position, so in
  // ["p1","Site",null,"sftp",...] the null belongs to folder. Eight elements are enough, as the 13
  // fields after auth are all optional or defaulted, but an array that is too short is reported
  // against the full 21.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("folder", &T::folder),  // absent when missing, but a position of the array form
      field("protocol", &T::protocol),
      field("host", &T::host),
      field("port", &T::port),
      field("username", &T::username),
      field("auth", &T::auth),
      field("remote_path", &T::remote_path, optional),
      field("local_path", &T::local_path, optional),
      field("passive_mode", &T::passive_mode, optional),
      field("favorite", &T::favorite, defaulted),
      field("notes", &T::notes, optional),
      field("web_url", &T::web_url, optional),
      field("web_root", &T::web_root, optional),
      field("proxy", &T::proxy, optional),
      field("jump", &T::jump, optional),
      field("region", &T::region, optional),
      field("managed", &T::managed, defaulted),
      field("keep_deleted_days", &T::keep_deleted_days, defaulted),
      field("versions_path", &T::versions_path, optional),
  };
};

template <>
struct jyr_core::json::Describe<fixture::Interval> {
  static constexpr std::string_view name = "Interval";
  static constexpr auto fields = std::tuple{field("minutes", &fixture::Interval::minutes)};
};
template <>
struct jyr_core::json::Describe<fixture::Daily> {
  static constexpr std::string_view name = "Daily";
  static constexpr auto fields = std::tuple{field("hour", &fixture::Daily::hour), field("minute", &fixture::Daily::minute)};
};
template <>
struct jyr_core::json::Describe<fixture::Weekly> {
  static constexpr std::string_view name = "Weekly";
  static constexpr auto fields = std::tuple{field("weekday", &fixture::Weekly::weekday),
                                            field("hour", &fixture::Weekly::hour),
                                            field("minute", &fixture::Weekly::minute)};
};
template <>
struct jyr_core::json::Describe<fixture::Timetable> {
  static constexpr std::string_view name = "Timetable";
  static constexpr std::string_view tag = "every";
  static constexpr std::array names{"interval"sv, "daily"sv, "weekly"sv};
};

template <>
struct jyr_core::json::Describe<fixture::CompareOptions> {
  using T = fixture::CompareOptions;
  static constexpr std::string_view name = "CompareOptions";
  static constexpr auto fields = std::tuple{
      field("compare_by", &T::compare_by, defaulted), field("tolerance_secs", &T::tolerance_secs, defaulted),
      field("include_hidden", &T::include_hidden, defaulted), field("exclude", &T::exclude, defaulted)};
};
template <>
struct jyr_core::json::Describe<fixture::Job> {
  using T = fixture::Job;
  // The name is a text for messages and need not be the C++ type name, which is Job.
  static constexpr std::string_view name = "ScheduledJob";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("enabled", &T::enabled),
      field("delete_extra", &T::delete_extra, defaulted),
      field("options", &T::options, defaulted),
      field("timetable", &T::timetable),
      field("last_run", &T::last_run, optional),
      field("created_at", &T::created_at, defaulted),
  };
};

template <>
struct jyr_core::json::Describe<fixture::AiConnection> {
  using T = fixture::AiConnection;
  static constexpr std::string_view name = "AiConnection";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("provider", &T::provider)};
};
template <>
struct jyr_core::json::Describe<fixture::Settings> {
  using T = fixture::Settings;
  static constexpr std::string_view name = "Settings";
  // The JSON keys come from these texts, so they can differ from the members: maxConcurrent fills
  // max_concurrent.
  static constexpr auto fields = std::tuple{
      field("maxConcurrent", &T::max_concurrent, defaulted), field("theme", &T::theme, defaulted),
      field("aiConnections", &T::ai_connections, defaulted), field("aiActive", &T::ai_active, optional),
      field("notify", &T::notify, defaulted)};
};

template <>
struct jyr_core::json::Describe<fixture::Block> {
  using T = fixture::Block;
  static constexpr std::string_view name = "Block";
  // id and input carry no mark; counts and weight may be left out.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("input", &T::input),
                                            field("counts", &T::counts, defaulted),
                                            field("weight", &T::weight, defaulted)};
};

template <>
struct jyr_core::json::Describe<fixture::Wrapped> {
  using T = fixture::Wrapped;
  static constexpr std::string_view name = "Wrapped";
  static constexpr auto fields = std::tuple{field("inner", &T::inner), field("theme", &T::theme),
                                            field("proxy", &T::proxy, optional)};
};
template <>
struct jyr_core::json::Describe<fixture::Outer> {
  static constexpr std::string_view name = "Outer";
  // This kind sits beside inner, theme and proxy, and does not meet the kind inside proxy, which
  // lies one level down.
  static constexpr std::string_view tag = "kind";
  static constexpr std::array names{"wrapped"sv, "ask"sv};
};
