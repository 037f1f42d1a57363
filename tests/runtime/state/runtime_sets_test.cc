#include "runtime/state/runtime_sets.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lanternwick {
namespace {

using Ids = std::set<std::string>;

Limit limit_until(int64_t until) {
  Limit limit;
  limit.until = until;
  return limit;
}

// Both maps give the keys whose time ends strictly later than the moment: an equal time does not
// count, one second more does.
TEST(RuntimeSets, KeysWhoseTimeEndsStrictlyLater) {
  Guarded<LimitMap> limited(LimitMap{{"a", limit_until(1000)}, {"b", limit_until(1001)}, {"c", limit_until(5)}});
  EXPECT_EQ(locked_text_set_a(limited, 1000), Ids{"b"});
  EXPECT_EQ(locked_text_set_a(limited, 999), (Ids{"a", "b"}));

  Poisonable<KimiUsageBook> book(KimiUsageBook{.held_until = {{"k1", 1000}, {"k2", 1001}}, .peak_used_percent = {{"k3", 100}}});
  EXPECT_EQ(locked_text_set_c(book, 1000), Ids{"k2"});
  EXPECT_EQ(locked_text_set_c(book, 999), (Ids{"k1", "k2"}));
}

// A map left poisoned by a failed holder gives no keys, call after call, and the next holder can
// still take its lock.
TEST(RuntimeSets, APoisonedMapGivesNoKeysAndStaysUsable) {
  Guarded<LimitMap> limited(LimitMap{{"a", limit_until(1000)}});
  try {
    limited.with([](LimitMap&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locked_text_set_a(limited, 0).empty());
  EXPECT_TRUE(locked_text_set_a(limited, 0).empty());
  EXPECT_TRUE(limited.lock().poisoned());

  Poisonable<KimiUsageBook> book(KimiUsageBook{.held_until = {{"k", 1000}}});
  try {
    auto lock = book.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locked_text_set_c(book, 0).empty());
  EXPECT_TRUE(locked_text_set_c(book, 0).empty());
  EXPECT_TRUE(book.poisoned());
}

TEST(RuntimeSets, MergeKeepsEachIdOnce) {
  Ids into{"a", "b"};
  merge_text_set(into, Ids{"b", "c"});
  EXPECT_EQ(into, (Ids{"a", "b", "c"}));
  merge_text_set(into, Ids{});
  EXPECT_EQ(into, (Ids{"a", "b", "c"}));
}

}  // namespace
}  // namespace lanternwick
