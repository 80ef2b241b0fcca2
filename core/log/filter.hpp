#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace jyr_core::log {

// The process filter built from the JYR_LOG directives.
//
// A directive is a bare level (trace, debug, info, warn, error, off) for every target, or
// target=level for the records whose target starts with that text. Level names are read without
// regard to ASCII case and blanks around an item are ignored. For a record, the directive with the
// longest matching target decides (a bare level matches everything with length 0); of two
// directives for the same target the later one counts. A record that no directive matches is
// rejected, so a filter without directives lets nothing through.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty for a bare level
    int min_level;       // lowest Level that passes; kOff when the directive is "off"
  };
  static constexpr int kOff = 5;

  // No directive: nothing passes.
  Filter() = default;

  // Comma-separated directives, empty items skipped; nullopt when any item does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter for a value of JYR_LOG: "info" when the variable is unset (null), is not valid
  // UTF-8 or holds a directive that does not parse; a set but empty value gives no directive.
  static Filter from_env_value(const char* value);
  // The single directive "info".
  static Filter info();

  // Allocation-free.
  bool enabled(Level level, std::string_view target) const;
  // The lowest level that any directive lets through (kOff when none does).
  int lowest_level() const { return lowest_; }
  // The directives, longest target first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(std::string target, int min_level);
  std::vector<Directive> directives_;
  int lowest_ = kOff;
};

// Targets of the client libraries whose records the log layer keeps from info up. The SSH
// library's records are forwarded under kSshTarget; kFtpTarget is kept for an FTP library's.
inline constexpr std::string_view kOwnTargetPrefix = "jyr";
inline constexpr std::string_view kSshTarget = "libssh";
inline constexpr std::string_view kFtpTarget = "ftp";

// The log layer's target rule: targets starting with "jyr" at every level, the SSH and FTP
// libraries' targets at info and above, every other target (the HTTP client's among them) never.
// Plain, case-sensitive byte-prefix comparisons.
bool target_kept(Level level, std::string_view target);

}  // namespace jyr_core::log
