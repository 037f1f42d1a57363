#include "core/log/event_problem.h"

#include <gtest/gtest.h>

#include <vector>

namespace lanternwick {
namespace {

TEST(EventProblem, ClassifiesEvents) {
  struct Case {
    const char* event;
    std::vector<EventField> fields;
    std::optional<EventProblem> problem;
  };
  const std::vector<Case> cases = {
      {"hard_exit", {}, EventProblem{"hard_exit", "logged"}},
      {"vault_slow", {{"ms", 900}, {"phase", "read"}, {"other", "x"}}, EventProblem{"vault_slow", "read"}},
      {"vault_slow", {{"phase", "Read Slowly"}}, std::nullopt},  // ill-formed code
      {"control_slow", {{"n", EventField::Value(int64_t{5})}, {"phase", std::string("accept")}},
       EventProblem{"control_slow", "accept"}},
      {"usage_check", {{"a", "failed"}, {"b", "unreachable"}}, EventProblem{"usage_check", "unreachable"}},
      {"usage_check", {{"a", "ok"}}, std::nullopt},
      {"update_download", {{"stage", "partial"}}, EventProblem{"update_download", "partial"}},
      {"store_save", {{"stage", "partial"}}, std::nullopt},
      {"store_save", {{"a", "unsaved"}, {"b", "failed"}}, EventProblem{"store_save", "unsaved"}},
      {"store_save", {{"failed", true}, {"n", 1}}, std::nullopt},  // only text values are looked at
      {"Store-Save", {{"a", "failed"}}, std::nullopt},              // ill-formed name
      {"store_save", {{"a", "failed "}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_event_kind_name(c.event, c.fields), c.problem) << c.event;
  }
}

TEST(EventProblem, EventWords) {
  EXPECT_TRUE(is_event_word("a"));
  EXPECT_TRUE(is_event_word("owner_started_2"));
  EXPECT_TRUE(is_event_word(std::string(48, 'a')));
  EXPECT_FALSE(is_event_word(std::string(49, 'a')));
  EXPECT_FALSE(is_event_word(""));
  EXPECT_FALSE(is_event_word("_a"));
  EXPECT_FALSE(is_event_word("2a"));
  EXPECT_FALSE(is_event_word("a-b"));
}

}  // namespace
}  // namespace lanternwick
