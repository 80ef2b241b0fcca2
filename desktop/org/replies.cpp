#include "desktop/org/replies.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;
using jyr_core::Profile;
using jyr_core::Protocol;
using jyr_core::fail;

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> non_empty_text(const Json& obj, const char* key) {
  auto t = text_of(obj, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// A non-negative whole number (fractions and negatives count as absent).
std::optional<std::uint64_t> count_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Protocol protocol_of(const std::optional<std::string>& text) {
  if (!text) return Protocol::Sftp;
  if (*text == "ftp") return Protocol::Ftp;
  if (*text == "ftps") return Protocol::Ftps;
  if (*text == "ftps_implicit") return Protocol::FtpsImplicit;
  if (*text == "s3") return Protocol::S3;
  if (*text == "webdav") return Protocol::Webdav;
  if (*text == "webdavs") return Protocol::Webdavs;
  return Protocol::Sftp;
}

std::uint16_t default_port(Protocol p) {
  switch (p) {
    case Protocol::Sftp: return 22;
    case Protocol::Ftp:
    case Protocol::Ftps: return 21;
    case Protocol::FtpsImplicit: return 990;
    case Protocol::S3:
    case Protocol::Webdavs:
    case Protocol::Device: return 443;
    case Protocol::Webdav: return 80;
  }
  return 22;
}

std::optional<AccessLevel> level_named(const std::optional<std::string>& text) {
  if (text == "read") return AccessLevel::Read;
  if (text == "upload") return AccessLevel::Upload;
  if (text == "full") return AccessLevel::Full;
  return std::nullopt;
}

// The most of an answer body that is read; a longer one counts as unreadable (null).
constexpr std::size_t kMaxReplyBytes = 64u << 20;

}  // namespace

std::string_view level_wire_text(AccessLevel level) {
  switch (level) {
    case AccessLevel::Read: return "read";
    case AccessLevel::Upload: return "upload";
    case AccessLevel::Full: return "full";
  }
  return "read";
}

std::string error_message(const Json& body, std::string_view fallback) {
  if (auto m = text_of(body, "message")) return std::move(*m);
  return std::string(fallback);
}

std::string mask_token(std::string_view text, const std::optional<std::string>& token) {
  if (!token || token->empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(*token); at != std::string_view::npos; at = text.find(*token, from)) {
    out.append(text.substr(from, at - from));
    out += "***";
    from = at + token->size();
  }
  out.append(text.substr(from));
  return out;
}

ReplyOutcome read_reply(int status, const std::optional<std::string>& text, const std::optional<std::string>& token) {
  ReplyOutcome out{Json(nullptr), std::nullopt, std::nullopt};
  if (text && text->size() <= kMaxReplyBytes) {
    if (auto value = jyr_core::json::decode_document(*text)) out.body = std::move(*value);
  }
  if (status < 300) return out;

  auto message = [&](std::string_view fallback) { return mask_token(error_message(out.body, fallback), token); };
  if (text_of(out.body, "code") == "BLOCKED") {
    out.lock_reason = message("your account has been blocked");
    out.error = CoreError::auth(*out.lock_reason);
    return out;
  }
  switch (status) {
    case 400: out.error = CoreError::invalid(message("bad request")); break;
    case 401:
      if (token) {
        out.lock_reason = message("your session has ended; sign in again");
        out.error = CoreError::auth(message("sign in again"));
      } else {
        out.error = CoreError::permission(message("not allowed"));
      }
      break;
    case 403: out.error = CoreError::permission(message("not allowed")); break;
    case 404: out.error = CoreError::not_found(message("not found")); break;
    default:
      out.error = CoreError::connection(fmt::format("the organisation server answered {}: {}", status, message("")));
  }
  return out;
}

std::string department_name(const Json& me) {
  const Json* dept = member(me, "department");
  if (!dept || !dept->is_object()) return "Department";
  return text_of(*dept, "name").value_or("Department");
}

std::pair<Profile, AccessLevel> site_profile(const Json& site, const std::string& department) {
  Profile p;
  p.id = "org:" + text_of(site, "id").value_or("");
  p.name = non_empty_text(site, "name").value_or("Site");
  p.folder = department;
  p.protocol = protocol_of(text_of(site, "protocol"));
  p.host = text_of(site, "host").value_or("");
  auto port = count_of(site, "port");
  p.port = port ? static_cast<std::uint16_t>(*port & 0xFFFF) : default_port(p.protocol);
  p.username = text_of(site, "username").value_or("");
  p.auth = jyr_core::auth_mode::Password{};
  p.remote_path = non_empty_text(site, "remote_path");
  p.region = non_empty_text(site, "region");
  auto days = count_of(site, "keep_deleted_days");
  p.keep_deleted_days = days ? static_cast<std::uint32_t>(*days & 0xFFFFFFFF) : 0;
  p.versions_path = non_empty_text(site, "versions_path");
  auto named = text_of(site, "level");
  const AccessLevel level = named == "upload" ? AccessLevel::Upload : named == "full" ? AccessLevel::Full : AccessLevel::Read;
  p.notes = fmt::format("Department site, access: {}", level_wire_text(level));
  p.managed = true;
  return {std::move(p), level};
}

std::optional<Profile> device_profile(const Json& device) {
  if (!device.is_object() || device.empty()) return std::nullopt;
  auto id = text_of(device, "id");
  if (!id) return std::nullopt;
  Profile p;
  p.id = "device:" + *id;
  p.name = text_of(device, "name").value_or("My computer");
  p.folder = "My computers";
  p.protocol = Protocol::Device;
  p.port = 443;
  p.username = text_of(device, "machine").value_or("");
  p.auth = jyr_core::auth_mode::Password{};
  const Json* online = member(device, "online");
  const bool is_online = online && online->is_boolean() && online->get<bool>();
  p.notes = is_online ? "Your computer: online" : "Your computer: offline";
  p.managed = true;
  return p;
}

AccessLevel level_from_notes(const std::optional<std::string>& notes) {
  if (!notes) return AccessLevel::Read;
  std::string_view n = *notes;
  while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.remove_suffix(1);
  auto at = n.find_last_of(" \t\r\n");
  std::string_view word = at == std::string_view::npos ? n : n.substr(at + 1);
  if (word == "upload") return AccessLevel::Upload;
  if (word == "full") return AccessLevel::Full;
  return AccessLevel::Read;
}

std::optional<AccessLevel> level_of_answer(const Json& answer) { return level_named(text_of(answer, "level")); }

jyr_core::Result<Json> device_start_answer(const std::string& server, Json answer) {
  auto url = text_of(answer, "url");
  if (!url) return answer;
  // A path of the server's own: "/..." but not "//host/..." or "/\host", which a browser reads
  // as another host.
  if (!url->starts_with("/") || url->starts_with("//") || url->starts_with("/\\"))
    return fail(CoreError::protocol("the server's sign-in address is not a page of the organisation server"));
  answer["url"] = server + *url;
  return answer;
}

std::string device_poll_status(const Json& answer) { return text_of(answer, "status").value_or("expired"); }

}  // namespace jyr_transfer_lib::org
