// Rate-limit evidence from provider answers: a usage endpoint's JSON body, or the unified
// rate-limit headers of a Claude answer, made into one `Usage` reading (windows, the most used
// window's percentage and reset, source, observation time), and the retry delay an answer asks
// for. Decides nothing: the usage checks and the proxy's forwarding store the reading and act on
// the delay.
//
//   auto reading = read_rate_limit_body(/*is_codex=*/false, body, clock.unix_now_secs());
//   if (!reading.ok()) log(usage_check_outcome_word(usage_check_error(reading.message())));
//
//   auto header = [&](std::string_view name) { return answer.headers.first(name); };
//   if (auto usage = usage_from_rate_limit_headers(header, now)) writer.submit(account, *usage);
//   std::optional<int64_t> wait = retry_after_seconds(header, now);
//
// Every time is whole Unix seconds and every "now" is passed in, so the caller's clock decides.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "base/unix_time.h"
#include "core/records/account_records.h"

namespace lanternwick {

// The latest reset accepted: 9999-12-31T23:59:59Z.
inline constexpr int64_t kLatestResetAt = 253402300799;

namespace usage_message {
inline constexpr char kTimeInvalid[] = "Usage observation time invalid.";
inline constexpr char kUnsupported[] = "Usage response unsupported.";
inline constexpr char kResetUnsupported[] = "Usage reset unsupported.";
inline constexpr char kNoWindows[] = "Provider returned no usage windows.";
}  // namespace usage_message

// The value of the first header with this name (any case), or none.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The reading of a usage endpoint's body: Claude's five windows, or Codex's two windows and its
// spend, workspace, limit-reached and metered-feature windows. Source "claude_oauth" or
// "codex_oauth", observed at `now`. A body without any window (one that is not an object too) is
// "Provider returned no usage windows.".
Result<Usage> read_rate_limit_body(bool is_codex, const json::Value& body, int64_t now);

// One window object: its percentage member (a finite number from 0 to 100) and its reset.
Result<std::pair<double, std::optional<int64_t>>> read_usage_window(bool is_codex, const json::Value& window,
                                                                     std::string_view percent_member, int64_t now);


// An integer (Unix seconds, also as decimal text) or an RFC 3339 text; refused when it is a float,
// anything else, before `now` or after `kLatestResetAt`.
Result<int64_t> parse_reset_at(const json::Value& value, int64_t now);

// The reading of the windows: the most used one gives the percentage and the reset, the later
// one winning a tie. Fails with "Provider returned no usage windows." when there is none.
Result<Usage> pick_most_used_window(std::vector<UsageWindow> windows, int64_t now, std::string source);

// The reading of a Claude answer's "anthropic-ratelimit-unified-{5h,7d}-{utilization,reset}"
// headers, source "response_headers"; none when they are absent or any of them is malformed.
std::optional<Usage> usage_from_rate_limit_headers(const HeaderLookup& header, int64_t now);

// The seconds an answer asks to wait before a retry ("retry-after" as seconds or an HTTP date,
// measured from the answer's "date" when it has a valid one); none without a usable value.
std::optional<int64_t> retry_after_seconds(const HeaderLookup& header, int64_t now);

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime), read as UTC.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace lanternwick
