#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace jyr_core::json::detail {

struct Writer::State {
  Json root;
  std::vector<Json*> open;  // the objects and arrays being filled, innermost last
  std::string key;          // key of the next member of the innermost object

  // Where the next value goes.
  Json& slot() {
    if (open.empty()) return root;
    Json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return parent.back();
    }
    return parent[key];
  }
};

Writer::Writer() : s_(std::make_unique<State>()) {}
Writer::Writer(Writer&&) noexcept = default;
Writer::~Writer() = default;

void Writer::null() { s_->slot() = nullptr; }
void Writer::boolean(bool value) { s_->slot() = value; }
void Writer::unsigned_integer(std::uint64_t value) { s_->slot() = value; }
void Writer::signed_integer(std::int64_t value) { s_->slot() = value; }
void Writer::real(double value) { s_->slot() = value; }
void Writer::string(std::string_view value) { s_->slot() = std::string(value); }
void Writer::value(const Json& value) { s_->slot() = value; }

void Writer::begin_object() {
  Json& j = s_->slot();
  j = Json::object();
  s_->open.push_back(&j);
}
void Writer::key(std::string_view key) { s_->key.assign(key); }
void Writer::end_object() { s_->open.pop_back(); }

void Writer::begin_array() {
  Json& j = s_->slot();
  j = Json::array();
  s_->open.push_back(&j);
}
void Writer::end_array() { s_->open.pop_back(); }

Json Writer::take() { return std::move(s_->root); }

// Compact; texts that are not valid UTF-8 get U+FFFD in place of the bad bytes rather than
// failing the whole write.
std::string Writer::dump() const { return s_->root.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace jyr_core::json::detail
