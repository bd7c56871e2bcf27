/*
 * Runs the shared Store contract against MemoryStore and checks that Set and Get called from
 * several threads at once never lose or mix values.
 */
#include "secrets/memory_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "secrets/store_contract.h"

namespace tarvel::secrets {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, StoreContractTest,
                         ::testing::Values(StoreFactory{
                             "memory",
                             [](std::string service) -> std::unique_ptr<Store> {
                               return std::make_unique<MemoryStore>(std::move(service));
                             }}),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryStoreTest, ConcurrentUseIsSafe) {
  MemoryStore store;
  std::vector<std::thread> threads;
  // Four threads each own one key, so every Get must return exactly the value that same thread
  // just set; a lost or interleaved write would fail the equality.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(store.Set(key, std::to_string(i)).has_value());
        auto got = store.Get(key);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tarvel::secrets
