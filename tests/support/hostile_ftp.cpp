/*
 * Turns each scripting call into one control request to the peer's FTP instance, passing paths,
 * listing lines, replies and contents through wire() so that bytes outside UTF-8 survive the JSON.
 */
#include "tests/support/hostile_ftp.hpp"

namespace jyr_test {

using jyr_core::Json;

namespace {

// Starts from an explicit array, so an empty vector still goes out as a list, distinct from the
// null that set_features() sends for none.
Json wired(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(wire(l));
  return out;
}

}  // namespace

void HostileFtp::set_greeting(std::optional<std::string> text) {
  // JSON null stands for no greeting, which keeps it apart from every greeting text.
  server_.call("greeting", {{"text", text ? Json(wire(*text)) : Json(nullptr)}});
}

void HostileFtp::set_features(std::optional<std::vector<std::string>> lines) {
  server_.call("features", {{"lines", lines ? wired(*lines) : Json(nullptr)}});
}

void HostileFtp::set_listing(const std::string& verb, const std::string& path, const std::vector<std::string>& lines) {
  server_.call("listing", {{"verb", verb}, {"path", wire(path)}, {"lines", wired(lines)}});
}

void HostileFtp::add_file(const std::string& path, const std::string& content) {
  server_.call("file", {{"path", wire(path)}, {"content", wire(content)}});
}

void HostileFtp::set_reply(const std::string& verb, const std::string& text) {
  server_.call("reply", {{"verb", verb}, {"text", wire(text)}});
}

void HostileFtp::set_stalled_data(const std::string& verb, const std::string& data) {
  server_.call("stall", {{"verb", verb}, {"data", wire(data)}});
}

}  // namespace jyr_test
