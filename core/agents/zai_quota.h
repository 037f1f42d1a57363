// Z.ai's plan quota as the status of a saved Z.ai key shows it: the reading of Z.ai's answer to
// its quota endpoint and of a model's refusal, and the messages that stand in the quota's place
// when it cannot be shown.
// Thread-safety: pure functions; any thread.
#pragma once

#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace zai_message {
inline constexpr std::string_view kRefused =
    "Z.ai refused this key. Check it on z.ai's API keys page, then save it again.";
inline constexpr std::string_view kNoAnswer =
    "Z.ai did not answer. The key is saved; its quota shows when Z.ai answers.";
inline constexpr std::string_view kNoQuota = "Z.ai answered without the plan's quota.";
inline constexpr std::string_view kNoCodingPlan =
    "Z.ai shows a quota for this key, but its models refuse it: the key's account has no coding plan. Save the "
    "key of the account that holds the plan.";
}  // namespace zai_message

// The quota value {"plan", "windows", "room_percent"} built from Z.ai's answer, or one of the
// messages above: `kRefused` when "success" is false, `kNoQuota` when no usable window is there.
// Each window is {"name", "kind", "used_percent", "used", "limit", "remaining", "resets_at"};
// "room_percent" is the room left in the tightest window other than a time limit.
Result<json::Value> parse_zai_quota(const json::Value& answer);

// Whether a model's refusal body says the key's account has no coding plan: an object whose
// "error"."code" is 1113, as a number or a text.
bool zai_answer_lacks_coding_plan(std::string_view body);

}  // namespace lanternwick
