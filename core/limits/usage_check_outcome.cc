#include "core/limits/usage_check_outcome.h"

#include <array>
#include <utility>

namespace lanternwick {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kOutcomeWords = {{
    {"Account not found.", "account_gone"},
    {"Account is disabled", "disabled"},
    {"Usage reset unsupported.", "unsupported"},
    {"Usage check unavailable.", "unavailable"},
    {"Usage check could not reach provider.", "unreachable"},
    {"Usage unavailable for this credential type.", "not_oauth"},
    {"Provider rejected the credential. Sign in again.", "rejected"},
    {"Usage response too large.", "too_large"},
    {"Usage response interrupted.", "interrupted"},
    {"Usage response unsupported.", "unsupported"},
    {"Usage checks are rate limited by the provider. Lanternwick waits before the next one.", "rate_limited"},
    {"Usage unavailable. Check the account and retry later.", "http_error"},
}};

}  // namespace

UsageCheckFailure usage_check_error(std::string_view message) {
  UsageCheckFailure failure;
  failure.message = std::string(message);
  return failure;
}

std::string usage_check_outcome_word(const UsageCheckFailure& failure) {
  for (const auto& [message, word] : kOutcomeWords) {
    if (failure.message == message) return std::string(word);
  }
  return failure.word.value_or("other");
}

}  // namespace lanternwick
