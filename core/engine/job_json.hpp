#pragma once

// How a transfer request reads as JSON (the items of `queue_add`); include this to read one or to
// walk its paths (json::each_path).

#include <tuple>

#include "core/engine/job.hpp"
#include "core/json/json.hpp"
#include "core/records/conflict_policy_json.hpp"

namespace jyr_core::json {

template <>
struct Describe<TransferDirection> {
  static constexpr auto names = names_of("upload", "download", "copy");
};

template <>
struct Describe<engine::NewTransfer> {
  static constexpr std::string_view name = "NewTransfer";
  static constexpr auto fields = std::tuple{
      field("profile_id", &engine::NewTransfer::profile_id),
      field("dest_profile_id", &engine::NewTransfer::dest_profile_id),
      field("direction", &engine::NewTransfer::direction),
      path_field("local_path", &engine::NewTransfer::local_path),
      path_field("remote_path", &engine::NewTransfer::remote_path),
      field("is_dir", &engine::NewTransfer::is_dir, defaulted),
      field("size", &engine::NewTransfer::size, optional),
      field("conflict_policy", &engine::NewTransfer::conflict_policy, optional),
      field("verify", &engine::NewTransfer::verify, optional),
      field("priority", &engine::NewTransfer::priority, optional),
  };
};

}  // namespace jyr_core::json
