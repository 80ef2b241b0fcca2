#pragma once

// How the comparison rows read and write as JSON: keys in declaration order, absent sides as
// null; on reading "rel_path", "status" and "action" are required, "left" and "right" may be
// null or missing, a side needs "is_dir" and "size" and may leave out "modified".

#include <tuple>

#include "core/json/json.hpp"
#include "core/sync/compare.hpp"

namespace jyr_core::json {

template <>
struct Describe<sync::DiffStatus> {
  static constexpr auto names =
      names_of("same", "left_only", "right_only", "left_newer", "right_newer", "different", "type_mismatch");
};

template <>
struct Describe<sync::SyncAction> {
  static constexpr auto names = names_of("skip", "copy_right", "copy_left", "delete_left", "delete_right");
};

template <>
struct Describe<sync::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr auto fields = std::tuple{
      field("is_dir", &sync::Side::is_dir),
      field("size", &sync::Side::size),
      field("modified", &sync::Side::modified, optional),
  };
};

template <>
struct Describe<sync::DiffItem> {
  static constexpr std::string_view name = "DiffItem";
  static constexpr auto fields = std::tuple{
      path_field("rel_path", &sync::DiffItem::rel_path),
      field("status", &sync::DiffItem::status),
      field("left", &sync::DiffItem::left, optional),
      field("right", &sync::DiffItem::right, optional),
      field("action", &sync::DiffItem::action),
  };
};

}  // namespace jyr_core::json
