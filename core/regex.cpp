#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

#include <fmt/format.h>

namespace jyr_core::regex {

tl::expected<Regex, std::string> Regex::compile(std::string_view expression, std::uint32_t options,
                                                std::uint32_t match_limit) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | options, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(err, buffer, sizeof buffer);
    std::string why = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                            : fmt::format("error {}", err);
    return tl::unexpected(fmt::format("{} at offset {}", why, offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is unavailable
  Regex re;
  re.code_ = code;
  re.context_ = pcre2_match_context_create(nullptr);
  if (re.context_ == nullptr) return tl::unexpected(std::string("out of memory"));
  pcre2_set_match_limit(re.context_, match_limit);
  pcre2_set_depth_limit(re.context_, match_limit);
  return re;
}

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    pcre2_match_context_free(context_);
    code_ = std::exchange(other.code_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Regex::~Regex() {
  pcre2_code_free(code_);
  pcre2_match_context_free(context_);
}

std::optional<bool> Regex::match(std::string_view subject) const {
  if (code_ == nullptr) return std::nullopt;
  struct Data {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Data() { pcre2_match_data_free(data); }
  };
  thread_local Data scratch;
  if (scratch.data == nullptr) return std::nullopt;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, scratch.data,
                       context_);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{{{:02x}}}", c);
    } else {
      out.push_back('\\');
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace jyr_core::regex
