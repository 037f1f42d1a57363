#include "core/usage/runtime_sets.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lanternwick {
namespace {

struct Evidence {
  int64_t at;
};

TEST(RuntimeSets, KeysAfterTheMomentOnly) {
  Guarded<std::unordered_map<std::string, int64_t>> limited(
      std::unordered_map<std::string, int64_t>{{"equal", 100}, {"later", 101}, {"earlier", 5}});
  EXPECT_EQ(locked_text_set_c(limited, 100), TextSet{"later"});

  Guarded<std::unordered_map<std::string, Evidence>> evidence(
      std::unordered_map<std::string, Evidence>{{"a", {200}}, {"b", {100}}});
  TextSet set = locked_text_set_a(evidence, 100, [](const Evidence& e) { return e.at; });
  EXPECT_EQ(set, TextSet{"a"});

  merge_text_set(set, locked_text_set_c(limited, 0));
  EXPECT_EQ(set, (TextSet{"a", "equal", "later", "earlier"}));
}

TEST(RuntimeSets, PoisonedMapGivesEmptySetAndStaysUsable) {
  Guarded<std::unordered_map<std::string, int64_t>> map(std::unordered_map<std::string, int64_t>{{"a", 10}});
  try {
    auto lock = map.lock();
    (*lock)["b"] = 20;
    throw std::runtime_error("failed while changing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locked_text_set_c(map, 0).empty());
  EXPECT_TRUE(locked_text_set_c(map, 0).empty());
  EXPECT_TRUE(map.lock().poisoned());
}

TEST(RuntimeSets, MergeKeepsOneCopy) {
  TextSet into{"a", "b"};
  merge_text_set(into, TextSet{"b", "c"});
  EXPECT_EQ(into, (TextSet{"a", "b", "c"}));
}

}  // namespace
}  // namespace lanternwick
