#include <nlohmann/json.hpp>

#include "core/records/profile.hpp"

namespace jyr_core {

// Provisional value reader; replaced by the description for the strict record reader.
namespace {

struct Bad {
  std::string msg;
};

const Json& need(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) throw Bad{fmt::format("missing field `{}`", k)};
  return *it;
}

std::string str(const Json& v) {
  if (!v.is_string()) throw Bad{"invalid type, expected a string"};
  return v.get<std::string>();
}

std::optional<std::string> ostr(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return str(*it);
}

std::uint16_t rd_port(const Json& v) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535)
    throw Bad{"invalid value, expected u16"};
  return static_cast<std::uint16_t>(v.get<std::int64_t>());
}

AuthMode rd_auth(const Json& v) {
  std::string t = str(need(v, "type"));
  if (t == "password") return auth_mode::Password{};
  if (t == "key_file") return auth_mode::KeyFile{str(need(v, "path"))};
  if (t == "ask") return auth_mode::Ask{};
  if (t == "anonymous") return auth_mode::Anonymous{};
  if (t == "agent") return auth_mode::Agent{};
  throw Bad{"unknown variant"};
}

Protocol rd_protocol(const Json& v) {
  std::string t = str(v);
  for (int i = 0; i < 8; ++i)
    if (protocol_text(Protocol(i)) == t) return Protocol(i);
  throw Bad{"unknown variant"};
}

}  // namespace

Result<Profile> Profile::from_json_value(const Json& v) {
  try {
    if (!v.is_object()) throw Bad{"invalid type, expected struct Profile"};
    Profile p;
    p.id = str(need(v, "id"));
    p.name = str(need(v, "name"));
    p.folder = ostr(v, "folder");
    p.protocol = rd_protocol(need(v, "protocol"));
    p.host = str(need(v, "host"));
    p.port = rd_port(need(v, "port"));
    p.username = str(need(v, "username"));
    p.auth = rd_auth(need(v, "auth"));
    p.remote_path = ostr(v, "remote_path");
    p.local_path = ostr(v, "local_path");
    if (auto it = v.find("passive_mode"); it != v.end() && !it->is_null()) p.passive_mode = it->get<bool>();
    if (auto it = v.find("favorite"); it != v.end()) p.favorite = it->get<bool>();
    p.notes = ostr(v, "notes");
    p.web_url = ostr(v, "web_url");
    p.web_root = ostr(v, "web_root");
    if (auto it = v.find("proxy"); it != v.end() && !it->is_null())
      p.proxy = ProxyConfig{str(need(*it, "kind")) == "http" ? ProxyKind::Http : ProxyKind::Socks5,
                            str(need(*it, "host")), rd_port(need(*it, "port")), ostr(*it, "username")};
    if (auto it = v.find("jump"); it != v.end() && !it->is_null())
      p.jump = JumpHost{str(need(*it, "host")), rd_port(need(*it, "port")), str(need(*it, "username")),
                        rd_auth(need(*it, "auth"))};
    p.region = ostr(v, "region");
    if (auto it = v.find("managed"); it != v.end()) p.managed = it->get<bool>();
    if (auto it = v.find("keep_deleted_days"); it != v.end()) p.keep_deleted_days = it->get<std::uint32_t>();
    p.versions_path = ostr(v, "versions_path");
    return p;
  } catch (const Bad& b) {
    return fail(CoreError::database(b.msg));
  } catch (const std::exception& e) {
    return fail(CoreError::database(e.what()));
  }
}

Result<Profile> Profile::parse_json(std::string_view text) {
  try {
    return from_json_value(Json::parse(text));
  } catch (const std::exception& e) {
    return fail(CoreError::database(e.what()));
  }
}

}  // namespace jyr_core
