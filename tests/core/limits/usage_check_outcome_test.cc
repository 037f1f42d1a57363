#include "core/limits/usage_check_outcome.h"

#include <gtest/gtest.h>

#include "core/limits/rate_limit_evidence.h"

namespace lanternwick {
namespace {

TEST(UsageCheckOutcome, TableWordsThenOwnWordThenOther) {
  struct Case {
    UsageCheckFailure failure;
    const char* word;
  } cases[] = {
      {usage_check_error("Account is disabled"), "disabled"},
      {usage_check_error("Account is disabled."), "other"},
      {{"Account is disabled.", "switched_off", std::nullopt}, "switched_off"},
      {{"Usage response too large.", "mine", 200}, "too_large"},
      {usage_check_error(usage_message::kResetUnsupported), "unsupported"},
      {usage_check_error(usage_message::kNoWindows), "other"},
      {usage_check_error("Usage checks are rate limited by the provider. Lanternwick waits before the next one."),
       "rate_limited"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_check_outcome_word(c.failure), c.word) << c.failure.message;
}

}  // namespace
}  // namespace lanternwick
