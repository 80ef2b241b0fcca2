#pragma once

// Reaching the media preview as the web view does: a media key percent-encoded as one URI
// component, and a responder of the jyrmedia scheme that hands its one answer to the test.
//
//   auto responder = std::make_shared<jyr_test::SchemeCapture>();
//   auto answer = responder->answer.get_future();
//   media::scheme_request(app, request, responder);
//   auto r = answer.get();

#include <cctype>
#include <future>
#include <string>

#include <fmt/format.h>

#include "desktop/platform/host.hpp"

namespace jyr_test {

// Every byte but letters, digits and "-_.~" as "%XX", as encodeURIComponent writes a key.
inline std::string encode_key(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

class SchemeCapture : public jyr_transfer_lib::platform::SchemeResponder {
 public:
  void respond(jyr_transfer_lib::platform::SchemeResponse r) override { answer.set_value(std::move(r)); }
  void fail(std::string) override { answer.set_value({}); }
  std::promise<jyr_transfer_lib::platform::SchemeResponse> answer;
};

}  // namespace jyr_test
