#include "core/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

namespace jyr_core::redact {

namespace {

// What replaces the rest of a text when the engine cannot finish a search in it.
constexpr std::string_view kFailMask = "[REDACTED]";
constexpr std::string_view kKeyMask = "[REDACTED PRIVATE KEY]";

// Key words of the key-value rule, and compound credential names built on them. The compound
// names are the underscore forms that the key-value rule cannot see, because an underscore is a
// word character and so leaves no word boundary before the key word.
#define JYR_KEY_WORDS R"(password|passwd|pwd|passphrase|secret|token|api[_-]?key)"
#define JYR_COMPOUND_KEYS                                                           \
  R"((?:[a-z0-9]+_)+(?:password|passwd|passphrase|secret))"                         \
  R"(|(?:[a-z0-9]+_)*(?:access|refresh|id|auth|session|bearer|oauth|security|api)_token)" \
  R"(|(?:[a-z0-9]+_)*secret(?:_access)?_key)"

struct RuleText {
  const char* pattern;
  bool caseless;
  const char* replacement;  // "$n" stands for the text of capture group n
};

// Applied in this order to the whole text; each sees the result of the ones before. The URL
// rule runs first: a URL password that holds a key word ("https://bob:p$$password=@host") would
// otherwise be cut by the key-value rule before the URL rule could see the whole password, and
// its first part would stay in the clear. Masking the URL password first leaves the key-value
// rule nothing of it to split.
constexpr RuleText kRuleTexts[] = {
    // Password in the user information of a URL.
    {R"(([a-z][a-z0-9+.-]*://[^\s:/@]+):[^\s@/]+@)", false, "$1:********@"},
    // FTP PASS command with its argument.
    {R"(\bPASS\s+\S+)", true, "PASS ********"},
    // key word, colon or equals sign, value.
    {R"(\b()" JYR_KEY_WORDS R"()\b(\s*[:=]\s*)("[^"]*"|'[^']*'|\S+))", true, "$1$2********"},
    // A quoted key (JSON and the like): "password":"x" or 'client_secret': 'x'.
    {R"((["'])()" JYR_KEY_WORDS "|" JYR_COMPOUND_KEYS
     R"()\1(\s*:\s*)("(?:[^"\\]++|\\[\s\S])*+"|'[^']*+'|[^\s,}\]]++))",
     true, "$1$2$1$3********"},
    // Compound names in the key-value form: client_secret=x, AWS_SECRET_ACCESS_KEY: x.
    {R"(\b()" JYR_COMPOUND_KEYS R"()\b(\s*[:=]\s*)("[^"]*"|'[^']*'|\S+))", true, "$1$2********"},
    // HTTP authorisation credentials.
    {R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})", true, "$1 ********"},
};

#undef JYR_KEY_WORDS
#undef JYR_COMPOUND_KEYS

// A replacement, split once into literal texts and group references.
struct Chunk {
  int group = -1;  // -1: literal
  std::string text;
};

struct Rule {
  pcre2_code* code = nullptr;
  std::vector<Chunk> replacement;
};

std::vector<Chunk> parse_replacement(std::string_view text) {
  std::vector<Chunk> chunks;
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      if (!literal.empty()) chunks.push_back({-1, std::move(literal)});
      literal.clear();
      chunks.push_back({text[i + 1] - '0', {}});
      ++i;
    } else {
      literal += text[i];
    }
  }
  if (!literal.empty()) chunks.push_back({-1, std::move(literal)});
  return chunks;
}

// Per-thread scratch space: match data and a JIT stack.
struct Scratch {
  pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Called by the JIT matcher for its stack; NULL makes it use its small default on the machine stack.
pcre2_jit_stack* thread_jit_stack(void*) { return scratch().jit_stack; }

pcre2_match_context* make_match_context(std::uint32_t match_limit) {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (ctx == nullptr) return nullptr;
  pcre2_set_match_limit(ctx, match_limit);
  pcre2_set_depth_limit(ctx, match_limit);
  pcre2_jit_stack_assign(ctx, thread_jit_stack, nullptr);
  return ctx;
}

// The compiled rules, built once and then only read.
class RuleSet {
 public:
  RuleSet() {
    for (const auto& rt : kRuleTexts) {
      int err = 0;
      PCRE2_SIZE err_offset = 0;
      std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
      if (rt.caseless) options |= PCRE2_CASELESS;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rt.pattern), PCRE2_ZERO_TERMINATED, options,
                                       &err, &err_offset, nullptr);
      if (code == nullptr) {
        ok_ = false;
        continue;
      }
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
      rules_.push_back({code, parse_replacement(rt.replacement)});
    }
    context_ = make_match_context(detail::kMatchLimit);
    if (context_ == nullptr) ok_ = false;
  }
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;
  ~RuleSet() {
    for (auto& r : rules_) pcre2_code_free(r.code);
    pcre2_match_context_free(context_);
  }

  bool ok() const { return ok_; }
  const std::vector<Rule>& rules() const { return rules_; }
  pcre2_match_context* context() const { return context_; }

 private:
  std::vector<Rule> rules_;
  pcre2_match_context* context_ = nullptr;
  bool ok_ = true;
};

const RuleSet& rule_set() {
  static const RuleSet set;
  return set;
}

std::size_t next_char(const std::string& text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Replaces every match of one rule, left to right. The text is rebuilt only when something
// matched; an engine error masks everything from the start of the failed search on.
void apply_rule(const Rule& rule, std::string& text, pcre2_match_context* ctx, pcre2_match_data* data) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const std::size_t len = text.size();
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // text before this offset is already in out (or replaced)
  std::size_t pos = 0;     // where the next search starts
  while (pos <= len) {
    int rc = pcre2_match(rule.code, subject, len, pos, 0, data, ctx);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      out.append(text, copied, pos - copied);
      out += kFailMask;
      copied = len;
      changed = true;
      break;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    const std::size_t start = ov[0];
    const std::size_t end = ov[1];
    out.append(text, copied, start - copied);
    for (const auto& chunk : rule.replacement) {
      if (chunk.group < 0) {
        out += chunk.text;
      } else if (static_cast<std::uint32_t>(chunk.group) < pairs && (rc == 0 || chunk.group < rc) &&
                 ov[2 * chunk.group] != PCRE2_UNSET) {
        out.append(text, ov[2 * chunk.group], ov[2 * chunk.group + 1] - ov[2 * chunk.group]);
      }
    }
    changed = true;
    copied = end;
    if (end == start) {
      // An empty match: keep the next character and search after it.
      if (end >= len) break;
      std::size_t next = next_char(text, end);
      out.append(text, end, next - end);
      copied = next;
      pos = next;
    } else {
      pos = end;
    }
  }
  if (!changed) return;
  out.append(text, copied, len - copied);
  text = std::move(out);
}

bool is_marker_char(char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }

// A PEM private-key marker at `at`: five hyphens, the word (with its blank), any run of capital
// letters and blanks ending in PRIVATE KEY, five hyphens. Sets `end` past the marker.
bool marker_at(std::string_view text, std::size_t at, std::string_view word, std::size_t& end) {
  std::size_t p = at + 5 + word.size();
  std::size_t q = p;
  while (q < text.size() && is_marker_char(text[q])) ++q;
  constexpr std::string_view kTail = "PRIVATE KEY";
  if (q - p < kTail.size() || text.substr(q - kTail.size(), kTail.size()) != kTail) return false;
  if (text.substr(q, 5) != "-----") return false;
  end = q + 5;
  return true;
}

// Replaces each private-key block, from its BEGIN marker through the first END marker after it,
// by the key mask. A block whose END marker is missing is masked to the end of the text.
void mask_key_blocks(std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  const std::string_view view(text);
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t begin = view.find(kBegin, search);
    if (begin == std::string_view::npos) break;
    std::size_t begin_end = 0;
    if (!marker_at(view, begin, "BEGIN ", begin_end)) {
      search = begin + 1;
      continue;
    }
    std::size_t block_end = std::string_view::npos;
    for (std::size_t e = view.find(kEnd, begin_end); e != std::string_view::npos; e = view.find(kEnd, e + 1)) {
      std::size_t marker_end = 0;
      if (marker_at(view, e, "END ", marker_end)) {
        block_end = marker_end;
        break;
      }
    }
    out.append(view.substr(copied, begin - copied));
    out += kKeyMask;
    changed = true;
    if (block_end == std::string_view::npos) {
      copied = view.size();
      break;
    }
    copied = search = block_end;
  }
  if (!changed) return;
  out.append(view.substr(copied));
  text = std::move(out);
}

std::string mask_with(std::string_view input, pcre2_match_context* ctx) {
  std::string text(input);
  if (text.empty()) return text;
  const RuleSet& set = rule_set();
  Scratch& s = scratch();
  if (!set.ok() || ctx == nullptr || s.data == nullptr) return std::string(kFailMask);
  for (const auto& rule : set.rules()) apply_rule(rule, text, ctx, s.data);
  mask_key_blocks(text);
  return text;
}

}  // namespace

std::string mask_secrets(std::string_view text) { return mask_with(text, rule_set().context()); }

namespace detail {

std::string mask_secrets_with_match_limit(std::string_view text, std::uint32_t match_limit) {
  pcre2_match_context* ctx = make_match_context(match_limit);
  std::string out = mask_with(text, ctx);
  pcre2_match_context_free(ctx);
  return out;
}

}  // namespace detail

}  // namespace jyr_core::redact
