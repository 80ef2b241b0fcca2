#pragma once

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace store_test {

// A store over a fresh database in a temporary folder.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    store_.emplace(std::move(*opened));
  }

  const jyr_core::store::Store& store() const { return *store_; }

  // The number of rows in a table.
  int count_rows(const char* table) const {
    return *store().with_conn([&](jyr_core::store::Connection& c) {
      return c.prepare(fmt::format("SELECT count(*) FROM {}", table))->query_row([](jyr_core::store::Row& r) {
        return r.get<int>(0);
      });
    });
  }

  jyr_test::TempDir dir_;
  std::optional<jyr_core::store::Store> store_;
};

}  // namespace store_test
