#include "runtime/sessions/refusal_reason.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

TEST(RefusalReason, KnownSentencesRateLimitsAndTheRest) {
  const std::string foreign = "This folder belongs to a group. Launch one of the group's accounts.";
  struct Case {
    std::optional<std::string_view> message;
    std::string_view reason;
  };
  const std::string with_folder = "  " + foreign + " (/work/app)";
  const std::string prefixed = "Refused: " + foreign;
  const Case cases[] = {
      {std::nullopt, "unrecorded"},
      {"", "unrecorded"},
      {" \t\n", "unrecorded"},
      {with_folder, "group_folder_foreign"},
      {"This account belongs to a project. Launch it from one of the project's folders.", "group_account_outside"},
      {"This account belongs to a group. Launch it from one of the group's folders.", "group_account_outside"},
      {"Select this project's account for the provider first (lanternwick accounts select).", "no_selection"},
      {"This group is switched off in Lanternwick, so it serves no request. Turn it on in Lanternwick, or work in a "
       "folder of another group.",
       "group_off"},
      {"No account of this repository's group there has quota left; the run waits for one.", "no_ready_account"},
      {"Provider answered (429) Too Many Requests", "rate_limited"},
      {"Hit the RATE LIMIT again", "rate_limited"},
      {prefixed, "other"},
      {"this folder belongs to a group. Launch one of the group's accounts.", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_reason(c.message), c.reason) << (c.message ? *c.message : "(none)");
  }
}

}  // namespace
}  // namespace lanternwick
