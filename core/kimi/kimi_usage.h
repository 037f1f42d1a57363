// What the usage readings of a Kimi Code account need without the network: the access token of a
// home's credentials file (never sent within 60 seconds of its expiry: only the Kimi Code tool
// renews it), the base address of Kimi's coding API for a region (LANTERNWICK_KIMI_BASE only when
// it points at http://127.0.0.1), the windows of a "/usages" answer, the nickname and tier of a
// "/me" answer, and the meaning of each answer status.
// Thread-safety: no state; any thread. The token read blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/kimi/kimi_homes.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace kimi_message {
inline constexpr char kRenews[] = "Kimi renews this sign-in the next time it runs. Launch the account once, then refresh.";
inline constexpr char kNoAnswer[] = "Kimi did not answer. Try again in a minute.";
inline constexpr char kRefused[] = "Kimi refused this sign-in. Sign in to the account again.";
inline constexpr char kNoFigures[] = "Kimi offers no usage figures for this account.";
inline constexpr char kLimited[] = "Kimi is limiting requests right now. Lanternwick asks again shortly.";
inline constexpr char kUnreadable[] = "Kimi answered with something Lanternwick cannot read. Try again later.";
inline constexpr char kEmpty[] = "Kimi returned no usage figures for this account.";
}  // namespace kimi_message

// Words of the token read's refusals.
inline constexpr char kKimiSignedOutWord[] = "signed_out";
inline constexpr char kKimiRenewsWord[] = "renews";
inline constexpr char kKimiRefusedWord[] = "refused";

// The home's access token in that region, when it expires more than 60 s after `now`.
Result<std::string> read_kimi_access_token(const std::filesystem::path& home, std::string_view region, int64_t now,
                                           const KimiSettings& settings);

// LANTERNWICK_KIMI_BASE when it is UTF-8, begins "http://127.0.0.1:" and holds no "@"; else the
// region's base ("global" exactly, or the mainland's for any other text).
std::string kimi_api_base(std::string_view region, const KimiSettings& settings,
                          const platform::EnvLookup& env = platform::process_env);

// The answer of a request by its status and body: the JSON value of a 200, else its message.
Result<json::Value> kimi_answer(int status, std::string_view body);

// The windows ("5h", "7d", "month", "month_code") of a "/usages" answer: {"name", "used_percent",
// "resets_at"}, in that order, each only when its limit has a finite used_ratio.
json::Value kimi_usage_windows(const json::Value& answer);

struct KimiIdentity {
  std::optional<std::string> nickname;
  std::optional<std::string> tier;
};
// "nickname" and "user_level_name" of a "/me" answer, each when a text.
KimiIdentity kimi_identity_fields(const json::Value& answer);

}  // namespace lanternwick
