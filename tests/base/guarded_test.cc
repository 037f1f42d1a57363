#include "base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace lanternwick {
namespace {

TEST(Guarded, EditsFromManyThreadsAreNeverLost) {
  Guarded<long> count;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (i % 2) {
          count.with([](long& n) { ++n; });
        } else {
          ++*count.lock();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count.copy(), 80000);
}

TEST(Guarded, AnEditLeavingByAnExceptionPoisonsButKeepsTheValue) {
  Guarded<int> value(1);
  EXPECT_FALSE(value.lock().poisoned());
  EXPECT_THROW(value.with([](int& n) -> int {
    n = 2;
    throw std::runtime_error("failed while changing");
  }),
               std::runtime_error);
  EXPECT_TRUE(value.lock().poisoned());
  EXPECT_EQ(value.copy(), 2);
  EXPECT_EQ(std::as_const(value).with([](const int& n) { return n * 10; }), 20);
}

}  // namespace
}  // namespace lanternwick
