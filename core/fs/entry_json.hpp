#pragma once

// The JSON description of Entry for the strict record reader, so that records holding entries
// (replies of remote backends) can describe them as members.

#include <array>
#include <string_view>
#include <tuple>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"

template <>
struct jyr_core::json::Describe<jyr_core::fs::EntryKind> {
  static constexpr auto names = names_of("file", "dir", "symlink", "other");
};

template <>
struct jyr_core::json::Describe<jyr_core::fs::Entry> {
  using Entry = jyr_core::fs::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      json::field("name", &Entry::name),
      json::field("path", &Entry::path),
      json::field("kind", &Entry::kind),
      json::field("size", &Entry::size),
      json::field("modified", &Entry::modified, json::optional),
      json::field("permissions", &Entry::permissions, json::optional),
      json::field("hidden", &Entry::hidden),
      json::field("owner", &Entry::owner, json::optional),
      json::field("group", &Entry::group, json::optional),
  };
};
