/*
 * Checks which log records get through, first by the directive text alone, then with the fixed
 * target rules on top, and finally in the installed logger that applies both. The early tests
 * question a Filter object directly. Later ones install a filter through ScopedCapture, which
 * collects what passes, so that `emit` and the logging macros can be judged by the captured
 * records. The installed logger is shared state, and the last test also changes the environment,
 * so each replacement has to be undone when its test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/log/filter.hpp"
#include "core/log/logger.hpp"
#include "core/log/setup.hpp"
#include "core/log/sinks.hpp"

using jyr_core::log::Filter;
using jyr_core::log::Level;

TEST(LogFilter, DirectivesTable) {
  struct Probe {
    Level level;
    const char* target;
    bool passes;
  };
  struct Case {
    const char* name;
    std::optional<std::string> env;  // nullopt: JYR_LOG unset
    std::vector<Probe> probes;
  };
  // Each row is one value of the variable with several probes. In the longest-match row, a warning
  // for `jyr_core::engine::worker` matches both `jyr_core=debug` and `jyr_core::engine=error`; the
  // longer target decides, so the record is blocked although the shorter one would pass it.
  const Case cases[] = {
      {"unset gives info for every target",
       std::nullopt,
       {{Level::Info, "jyr_core::store", true}, {Level::Error, "anything", true}, {Level::Debug, "jyr_core", false}}},
      {"one target at debug, nothing else",
       "jyr_core=debug",
       {{Level::Debug, "jyr_core::store", true},
        {Level::Trace, "jyr_core::store", false},
        {Level::Error, "jyr_transfer_lib", false}}},
      {"a bad directive discards the whole value",
       "debug,foo=bar",
       {{Level::Info, "foo", true}, {Level::Debug, "foo", false}, {Level::Debug, "jyr_core", false}}},
      {"a bare target is no directive", "trace,jyr_core", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"an empty target is no directive", "=debug", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"invalid UTF-8 gives info", "\xff" "debug", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"set but empty lets nothing through", "", {{Level::Error, "jyr_core", false}}},
      {"only empty items let nothing through", " , ,,", {{Level::Error, "jyr_core", false}}},
      {"longest matching target wins",
       "warn,jyr_core=debug,jyr_core::engine=error",
       {{Level::Debug, "jyr_core::store", true},
        {Level::Warn, "jyr_core::engine::worker", false},
        {Level::Error, "jyr_core::engine", true},
        {Level::Info, "jyr_transfer_lib", false},
        {Level::Warn, "jyr_transfer_lib", true}}},
      {"target prefix is a plain byte prefix", "jyr=trace", {{Level::Trace, "jyr_core", true}, {Level::Trace, "jy", false}}},
      {"off for a target", "debug,jyr_core=off", {{Level::Error, "jyr_core::x", false}, {Level::Debug, "libssh", true}}},
      {"later directive for the same target counts", "debug,error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
      {"case of level names and blanks are ignored", " INFO , jyr_core = Trace ",
       {{Level::Trace, "jyr_core", true}, {Level::Info, "x", true}, {Level::Debug, "x", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an unset variable and must stay distinct from an empty string:
    // unset falls back to info, while empty is a valid value with no directives and lets nothing
    // through.
    Filter f = Filter::from_env_value(c.env ? c.env->c_str() : nullptr);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(std::string(jyr_core::log::level_name(p.level)) + " " + p.target);
      EXPECT_EQ(f.enabled(p.level, p.target), p.passes);
    }
  }
}

// `parse` hands a bad value back as a failure, whereas `from_env_value` turns the same failure
// into the info default.
TEST(LogFilter, ParseReportsFailure) {
  EXPECT_FALSE(Filter::parse("info,foo=bar").has_value());
  EXPECT_FALSE(Filter::parse("verbose").has_value());
  EXPECT_FALSE(Filter::parse("a=b=info").has_value());
  ASSERT_TRUE(Filter::parse("").has_value());
  EXPECT_TRUE(Filter::parse("")->directives().empty());
  // The longer target stands in front although it was given second.
  EXPECT_EQ(Filter::parse("a=debug,abc=error")->directives().front().target, "abc");
}

// The log layer's rule on top of the filter: own targets at all levels, the SSH and FTP
// libraries from info up, everything else never.
TEST(LogFilter, TargetRules) {
  struct Case {
    Level level;
    const char* target;
    bool kept;
  };
  const Case cases[] = {
      {Level::Trace, "jyr_core::engine", true},
      {Level::Debug, "jyr_transfer_lib::commands", true},
      {Level::Error, "jy", false},
      {Level::Debug, "libssh", false},
      {Level::Info, "libssh", true},
      {Level::Warn, "libssh::session", true},
      {Level::Debug, "ftp", false},
      {Level::Info, "ftp", true},
      {Level::Error, "curl", false},
      {Level::Error, "http", false},
      {Level::Error, "JYR_core", false},
  };
  // With the filter wide open at trace, only the target rule can reject a record, so `target_kept`
  // and `enabled` have to agree in each row.
  jyr_core::log::ScopedCapture capture(*Filter::parse("trace"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(jyr_core::log::level_name(c.level)) + " " + c.target);
    EXPECT_EQ(jyr_core::log::target_kept(c.level, c.target), c.kept);
    EXPECT_EQ(jyr_core::log::enabled(c.level, c.target), c.kept);
  }
}

TEST(LogFilter, RejectedRecordReachesNoSink) {
  jyr_core::log::ScopedCapture capture(*Filter::parse("info"));
  EXPECT_FALSE(jyr_core::log::enabled(Level::Debug, "jyr_core::store"));
  JYR_DEBUG("jyr_core::store", "dropped {}", 1);
  // `emit` is called here without asking `enabled` first, so it has to drop the record itself. The
  // next call shows that even an error is dropped when its target is outside the kept ones.
  jyr_core::log::emit(Level::Debug, "jyr_core::store", "dropped too");
  jyr_core::log::emit(Level::Error, "hyper", "library noise");
  JYR_INFO("jyr_core::store", "kept {}", 2);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "kept 2");
  EXPECT_EQ(records[0].target, "jyr_core::store");
  EXPECT_EQ(records[0].level, Level::Info);
}

TEST(LogFilter, DebugOfOwnTargetPassesWhenTheFilterAllows) {
  jyr_core::log::ScopedCapture capture(*Filter::parse("jyr_core=debug"));
  JYR_DEBUG("jyr_core::engine", "kept");
  // The target rule would keep libssh at info, but the filter names only `jyr_core`. A record has
  // to pass both.
  JYR_INFO("libssh", "not in the filter");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "kept");
}

TEST(LogFilter, InitFromEnvironment) {
  const char* old = std::getenv("JYR_LOG");
  // The value is copied because the pointer from `getenv` may no longer be valid after `setenv`
  // changes the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("JYR_LOG", "jyr_core=debug", 1);
  jyr_core::log::ScopedCapture outer;  // puts the test logger back at the end
  auto store = jyr_core::log::init_from_env();
  EXPECT_TRUE(jyr_core::log::enabled(Level::Debug, "jyr_core::store"));
  EXPECT_FALSE(jyr_core::log::enabled(Level::Info, "jyr_transfer_lib"));
  JYR_DEBUG("jyr_core::store", "into the store");
  ASSERT_EQ(store->get_logs().size(), 1u);
  EXPECT_EQ(store->get_logs()[0].message, "into the store");
  if (saved) {
    setenv("JYR_LOG", saved->c_str(), 1);
  } else {
    unsetenv("JYR_LOG");
  }

  // Null means the variable is unset. Unset and empty both leave colour on; a non-empty value
  // turns it off.
  EXPECT_TRUE(jyr_core::log::colour_for_no_color(nullptr));
  EXPECT_TRUE(jyr_core::log::colour_for_no_color(""));
  EXPECT_FALSE(jyr_core::log::colour_for_no_color("1"));
}
