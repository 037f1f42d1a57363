// The short word a dispatch or remote refusal record keeps beside a launch refusal's message:
// derived from the message itself, since the launch refuses with fixed sentences.
// Thread-safety: pure.
#pragma once

#include <optional>
#include <string_view>

namespace lanternwick {

// "unrecorded" without a (non-blank) message; the word of the known sentence the trimmed message
// begins with; "rate_limited" for "(429)" or "rate limit" in any case; "other" otherwise.
std::string_view refusal_reason(const std::optional<std::string_view>& message);

}  // namespace lanternwick
