// Replies of the organisation server: the body as JSON, the error its status maps to, and every
// reader of the sign-in, sites, computers and credentials answers over whatever the body holds.
// The first two bytes choose the status and whether the request carried a token.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/org/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  namespace org = jyr_transfer_lib::org;
  const int status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::optional<std::string> token = (data[0] & 1) ? std::optional<std::string>("tok") : std::nullopt;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto outcome = org::read_reply(status, text, token);
  if (outcome.error) (void)outcome.error->display();
  const auto& v = outcome.body;
  const auto department = org::department_name(v);
  auto each = [&](const jyr_core::Json& e) {
    auto site = org::site_profile(e, department);
    (void)site.first.validate();
    (void)site.first.serialize_json();
    if (auto d = org::device_profile(e)) (void)d->serialize_json();
    (void)org::level_of_answer(e);
  };
  each(v);
  if (v.is_array() || v.is_object())
    for (const auto& e : v) each(e);
  (void)org::device_poll_status(v);
  (void)org::device_start_answer("https://org.example", v);
  (void)org::error_message(v, "x");
  (void)org::level_from_notes(text);
  (void)org::mask_token(text, token);
  return 0;
}
