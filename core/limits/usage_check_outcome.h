// The outcome word of a failed usage check: a short machine word for each failure message the
// checks can meet, which the usage checks log and decide on. A message outside the table keeps
// the word its failing code set, else "other". Messages compare whole, byte for byte.
//
//   UsageCheckFailure failure = usage_check_error(reading.message());
//   log_event("usage_check", {{"outcome", usage_check_outcome_word(failure)}});
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

struct UsageCheckFailure {
  std::string message;
  std::optional<std::string> word;  // set by the code that failed, when it has one
  std::optional<uint16_t> status;   // the provider's HTTP status, absent for a failure made from a message
};

UsageCheckFailure usage_check_error(std::string_view message);
std::string usage_check_outcome_word(const UsageCheckFailure& failure);

}  // namespace lanternwick
