// Reading a provider's usage answer: the body of a usage endpoint turned into a `Usage` reading
// (Claude's five-hour and weekly windows with the spend limit; Codex's primary and secondary
// windows), the wait a rate-limited answer asks for ("retry-after" as seconds or an HTTP date,
// against the answer's own "date"), and the outcome word the event log keeps for each failure.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/http/http_types.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"

namespace lanternwick {

namespace usage_message {
inline constexpr char kNoWindows[] = "Provider returned no usage windows.";
inline constexpr char kUnsupported[] = "Usage response unsupported.";
inline constexpr char kResetUnsupported[] = "Usage reset unsupported.";
inline constexpr char kTimeInvalid[] = "Usage observation time invalid.";
}  // namespace usage_message

// The reading of a usage answer observed at `now` (Unix seconds).
Result<Usage> read_rate_limit_body(Provider provider, const json::Value& body, int64_t now);

// Unix seconds of an IMF-fixdate, RFC 850 or asctime date; none for anything else.
std::optional<int64_t> usage_http_date(std::string_view text);

// The wait in seconds a 429 answer asks for; none without a usable "retry-after".
std::optional<int64_t> usage_retry_after(const HttpHeaders& headers, int64_t now);

// The outcome word of a usage-check failure message; `code` is the failure's own word, if any.
std::string usage_error_word(std::string_view message, const std::optional<std::string>& code);

}  // namespace lanternwick
