// The request slots: never more taken than there are, each given back exactly once, also when
// the loops take and give back at the same time.
#include "proxy/request_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lanternwick {
namespace {

TEST(RequestSlots, GivesNoMoreThanItHasAndEachSlotComesBackOnce) {
  RequestSlots slots(3);
  std::vector<RequestSlot> taken;
  for (int i = 0; i < 4; ++i) {
    if (auto slot = slots.try_take()) taken.push_back(std::move(*slot));
  }
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(slots.available(), 0u);

  RequestSlot moved = std::move(taken.back());
  taken.pop_back();  // the moved-from slot holds nothing to give back
  EXPECT_EQ(slots.available(), 0u);
  moved.release();
  moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(slots.available(), 1u);

  RequestSlot assigned = std::move(*slots.try_take());
  assigned = std::move(taken.front());  // the slot it held goes back, the one it takes stays out
  EXPECT_EQ(slots.available(), 1u);
  taken.clear();
  assigned = RequestSlot();
  EXPECT_EQ(slots.available(), 3u);
}

TEST(RequestSlots, LoopsTakingAtOnceNeverOverdrawThem) {
  constexpr size_t kSlots = 2;  // fewer than the loops, so that an overdraw could show
  RequestSlots slots(kSlots);
  std::atomic<size_t> held{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto slot = slots.try_take();
        if (!slot) continue;
        const size_t now = held.fetch_add(1) + 1;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& loop : loops) loop.join();
  EXPECT_LE(most.load(), kSlots);
  EXPECT_EQ(slots.available(), kSlots);
}

}  // namespace
}  // namespace lanternwick
