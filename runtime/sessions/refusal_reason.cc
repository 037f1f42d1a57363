#include "runtime/sessions/refusal_reason.h"

#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "core/organizations/launch_account.h"
#include "core/organizations/launch_group_check.h"
#include "runtime/sessions/launch_admission.h"

namespace lanternwick {
namespace {

struct KnownSentence {
  std::string_view start;
  std::string_view reason;
};

// In the order they are tried; the older "project" wording of the group sentences still counts.
constexpr KnownSentence kKnown[] = {
    {launch_group_message::kAccountOutside, "group_account_outside"},
    {"This account belongs to a project. Launch it from one of the project's folders.", "group_account_outside"},
    {launch_group_message::kFolderForeign, "group_folder_foreign"},
    {"This folder belongs to a project. Launch one of the project's accounts.", "group_folder_foreign"},
    {launch_account_message::kSelectAccount, "no_selection"},
    {launch_account_message::kSelectGroupAccount, "no_selection"},
    {admission_message::kGroupOff, "group_off"},
    {"No account of this repository's group there has quota left; the run waits for one.", "no_ready_account"},
};

}  // namespace

std::string_view refusal_reason(const std::optional<std::string_view>& message) {
  if (!message) return "unrecorded";
  const std::string_view trimmed = trim_unicode_white_space(*message);
  if (trimmed.empty()) return "unrecorded";
  for (const auto& known : kKnown) {
    if (trimmed.starts_with(known.start)) return known.reason;
  }
  const std::string lower = ascii_lower(trimmed);
  if (lower.find("(429)") != std::string::npos || lower.find("rate limit") != std::string::npos) {
    return "rate_limited";
  }
  return "other";
}

}  // namespace lanternwick
