#include "core/store/store_side_tables.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

// A holder that failed midway leaves a table nobody trusts: every reader sees it empty and no
// writer adds to what it left.
TEST(SideTables, ATableLeftHalfChangedReadsEmptyAndTakesNoMoreChanges) {
  StoreSideTables side;
  EXPECT_TRUE(side.limited_accounts.change([](auto& set) { set.insert("a"); }));
  EXPECT_EQ(side.limited_accounts.copy(), std::set<std::string>{"a"});
  try {
    side.limited_accounts.change([](auto& set) {
      set.insert("b");
      throw std::runtime_error("failed midway");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(side.limited_accounts.copy().empty());
  EXPECT_FALSE(side.limited_accounts.read([](const auto& set) { return set.contains("a"); }));
  EXPECT_FALSE(side.limited_accounts.change([](auto& set) { set.insert("c"); }));
  EXPECT_TRUE(side.limited_accounts.take().empty());
  EXPECT_TRUE(side.limited_accounts.lock().poisoned());

  side.rotation_counters.change([](RotationCounters& c) { c.moved = 3; });
  EXPECT_EQ(side.rotation_counters.take().moved, 3u);
  EXPECT_EQ(side.rotation_counters.copy(), RotationCounters{}) << "taking leaves the counts at zero";
}

}  // namespace
}  // namespace lanternwick
