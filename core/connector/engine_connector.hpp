#pragma once

// The engine's connector: the engine's connection pool connects sites through the connector.
//
//   auto engine = engine::Engine::create(std::make_shared<connector::EngineConnector>(ctx), store, local);

#include <memory>

#include "core/connector/connector.hpp"
#include "core/engine/connector.hpp"

namespace jyr_core::connector {

class EngineConnector final : public engine::ProfileConnector {
 public:
  explicit EngineConnector(std::shared_ptr<const ConnectorContext> ctx) : ctx_(std::move(ctx)) {}
  Result<std::shared_ptr<fs::FileSystem>> connect_by_id(std::string_view profile_id,
                                                        const runtime::CancelToken& cancel) override {
    return connector::connect_by_id(*ctx_, profile_id, cancel);
  }

 private:
  std::shared_ptr<const ConnectorContext> ctx_;
};

}  // namespace jyr_core::connector
