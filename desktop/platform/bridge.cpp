#include "desktop/platform/bridge.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace jyr_transfer_lib::platform::bridge {

using Json = nlohmann::ordered_json;

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: jyrmedia: http://127.0.0.1:* http://localhost:*; "
         "media-src 'self' data: jyrmedia: http://127.0.0.1:* http://localhost:*; "
         "connect-src 'self'; object-src 'none'; base-uri 'self'";
}

std::string page_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(page);
}

bool is_own_page(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

namespace {

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::variant<PageMessage, std::string> parse_message(std::string_view posted_json) {
  Json m;
  try {
    m = Json::parse(posted_json);
  } catch (const std::exception&) {
    return std::string("the message is not JSON");
  }
  if (!m.is_object()) return std::string("the message is not an object");
  if (auto it = m.find("cmd"); it != m.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
      return std::string("the command name is not a text");
    CommandMessage c{it->get<std::string>(), "{}"};
    if (auto a = m.find("args"); a != m.end() && !a->is_null()) {
      if (!a->is_string()) return std::string("the arguments are not JSON text");
      c.args_text = a->get<std::string>();
    }
    return PageMessage(std::move(c));
  }
  if (auto it = m.find("emit"); it != m.end()) {
    if (!it->is_string() || !valid_event_name(it->get_ref<const std::string&>()))
      return std::string("the event name is not valid");
    EmitMessage e{it->get<std::string>(), "null"};
    if (auto p = m.find("payload"); p != m.end() && !p->is_null()) {
      if (!p->is_string()) return std::string("the event payload is not JSON text");
      try {
        e.payload_text = json_text(Json::parse(p->get<std::string>()));
      } catch (const std::exception&) {
        return std::string("the event payload is not JSON");
      }
    }
    if (auto t = m.find("to"); t != m.end() && !t->is_null()) {
      if (!t->is_string()) return std::string("the event's window is not a text");
      e.to = t->get<std::string>();
    }
    return PageMessage(std::move(e));
  }
  if (auto it = m.find("dialogAnswer"); it != m.end()) {
    if (!it->is_string()) return std::string("the dialog answer is not JSON text");
    Json a;
    try {
      a = Json::parse(it->get<std::string>());
    } catch (const std::exception&) {
      return std::string("the dialog answer is not JSON");
    }
    if (a.is_null()) return PageMessage(DialogAnswerMessage{std::nullopt});
    if (!a.is_string()) return std::string("the dialog answer is neither a path nor null");
    return PageMessage(DialogAnswerMessage{a.get<std::string>()});
  }
  if (auto it = m.find("dialog"); it != m.end()) {
    if (!it->is_string() || (*it != "open" && *it != "save")) return std::string("the dialog is neither open nor save");
    DialogRequestMessage d;
    d.save = *it == "save";
    Json o = Json::object();
    if (auto op = m.find("options"); op != m.end() && !op->is_null()) {
      if (!op->is_string()) return std::string("the dialog options are not JSON text");
      try {
        o = Json::parse(op->get<std::string>());
      } catch (const std::exception&) {
        return std::string("the dialog options are not JSON");
      }
      if (!o.is_object()) return std::string("the dialog options are not an object");
    }
    auto text = [&](const char* key, std::string& out) {
      auto v = o.find(key);
      if (v == o.end() || v->is_null()) return true;
      if (!v->is_string()) return false;
      out = v->get<std::string>();
      return true;
    };
    if (!text("title", d.title) || !text("defaultName", d.default_name) || !text("defaultPath", d.folder))
      return std::string("the dialog options are not texts");
    if (auto v = o.find("directory"); v != o.end() && !v->is_null()) {
      if (!v->is_boolean()) return std::string("the dialog's directory flag is not a boolean");
      d.directory = v->get<bool>();
    }
    if (auto f = o.find("filters"); f != o.end() && !f->is_null()) {
      if (!f->is_array()) return std::string("the dialog filters are not a list");
      for (const auto& filter : *f) {
        auto name = filter.is_object() ? filter.find("name") : filter.end();
        auto exts = filter.is_object() ? filter.find("extensions") : filter.end();
        if (name == filter.end() || !name->is_string() || exts == filter.end() || !exts->is_array())
          return std::string("a dialog filter needs a name and a list of extensions");
        std::vector<std::string> list;
        for (const auto& e : *exts) {
          if (!e.is_string()) return std::string("a dialog filter needs a name and a list of extensions");
          list.push_back(e.get<std::string>());
        }
        d.filters.emplace_back(name->get<std::string>(), std::move(list));
      }
    }
    return PageMessage(std::move(d));
  }
  if (auto it = m.find("windowTheme"); it != m.end()) {
    if (!it->is_string() || (*it != "system" && *it != "light" && *it != "dark"))
      return std::string("the window theme is none of system, light and dark");
    return PageMessage(WindowThemeMessage{it->get<std::string>()});
  }
  if (auto it = m.find("window"); it != m.end()) {
    WindowRequestMessage w;
    if (*it == "title") {
      auto t = m.find("text");
      if (t == m.end() || !t->is_string()) return std::string("the window title is not a text");
      w.text = t->get<std::string>();
    } else if (*it == "destroy") {
      w.op = WindowRequestMessage::Op::Destroy;
    } else if (*it == "holdClose") {
      w.op = WindowRequestMessage::Op::HoldClose;
    } else {
      return std::string("the window request is none of title, destroy and holdClose");
    }
    return PageMessage(std::move(w));
  }
  if (auto it = m.find("tooltip"); it != m.end()) {
    if (*it != "hide") return std::string("the tooltip message is not hide");
    return PageMessage(TooltipHideMessage{});
  }
  return std::string("the message is neither a command nor an event");
}

std::string reply_ok(std::string_view value_json) {
  std::string out = R"({"ok":true,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string reply_error(std::string_view error_json) {
  std::string out = R"({"ok":false,"error":)";
  out += error_json;
  out += '}';
  return out;
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':' || c == '/' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

std::optional<std::string> file_drop_payload(const std::vector<std::string>& uris, int x, int y) {
  Json paths = Json::array();
  for (const auto& uri : uris) {
    if (char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      paths.push_back(std::string(path));
      g_free(path);
    }
  }
  if (paths.empty()) return std::nullopt;
  return json_text(Json{{"paths", paths}, {"x", x}, {"y", y}});
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  return "window.__jyrEvent&&window.__jyrEvent(" + json_text(Json(std::string(name))) + "," +
         std::string(payload_json) + ");";
}

std::string channel_script(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) {
  return "window.__jyrChannel&&window.__jyrChannel(" + std::to_string(channel_id) + ",\"" +
         base64(bytes) + "\");";
}

std::string_view channel_call_body() {
  return "return window.__jyrChannel ? window.__jyrChannel(id, data) : false;";
}

std::string channel_end_script(std::uint64_t channel_id) {
  return "window.__jyrChannelEnd&&window.__jyrChannelEnd(" + std::to_string(channel_id) + ");";
}

std::string boot_script(std::string_view label, const std::vector<std::string>& registered, bool automation) {
  Json boot = Json::object();
  boot["label"] = std::string(label);
  boot["registered"] = registered;
  boot["platform"] = "linux";
  boot["automation"] = automation;
  return "window.__JYR_BOOT__=" + json_text(boot) + ";";
}

}  // namespace jyr_transfer_lib::platform::bridge
