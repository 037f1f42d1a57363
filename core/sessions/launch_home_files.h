// The small files a launch writes into an agent home before the agent starts:
// "lanternwick-route.json" (a Claude Code settings file whose environment sends the agent's API
// traffic to the local proxy with a capability token), the members of Claude Code's own
// ".claude.json" that skip the first-run onboarding and trust the launch folder, and Codex's
// "auth.json" built from an account's stored sign-in. A launch file otherwise holds no key;
// "auth.json" is the exception Codex needs, written 0600 and never with the refresh token.
// Thread-safety: no state; any thread. The writers block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"

namespace lanternwick {

inline constexpr char kRouteFileName[] = "lanternwick-route.json";
inline constexpr char kClaudeStateFileName[] = ".claude.json";
inline constexpr char kCodexAuthFileName[] = "auth.json";

// A ".claude.json" larger than this is left alone.
inline constexpr uint64_t kClaudeStateFileLimit = 64ull << 20;

namespace launch_file_message {
inline constexpr char kCodexSetupToken[] = "Codex does not support setup tokens.";
inline constexpr char kCodexNoIdToken[] =
    "Captured Codex login has no identity token. Sign in again or use managed mode.";
inline constexpr char kNoTimestamp[] = "Credential snapshot timestamp unavailable.";
}  // namespace launch_file_message

// "http://<proxy address>/<provider>/<pool>/account/<account id>": one account's proxy route.
std::string account_route_base_url(std::string_view proxy_address, std::string_view provider, std::string_view pool,
                                   std::string_view account_id);

// Replaces the home's "lanternwick-route.json" with {"env":{"ANTHROPIC_API_KEY":"",
// "ANTHROPIC_AUTH_TOKEN":token,"ANTHROPIC_BASE_URL":url}} (a private file); the group form adds
// "ANTHROPIC_CUSTOM_HEADERS":"X-Lanternwick-Launch-Group: <group>".
Status write_route_file(const std::filesystem::path& home, std::string_view base_url, std::string_view token);
Status write_group_route_file(const std::filesystem::path& home, std::string_view base_url, std::string_view token,
                              std::string_view group);

enum class ClaudeStateWrite { written, left_alone };

// Sets "hasCompletedOnboarding" in the home's ".claude.json" and, given a launch folder,
// "projects"[folder]["hasTrustDialogAccepted"]; every other member stays. A missing file starts
// empty; a file that cannot be read, is larger than kClaudeStateFileLimit, is not a JSON object,
// or whose "projects" or folder member is not an object is left alone (in whole or in that part).
// Only the private write's failure is an error.
Result<ClaudeStateWrite> write_claude_json(const std::filesystem::path& home,
                                           const std::optional<std::string>& launch_folder);

// The content of Codex's "auth.json" for an account's sign-in at `now_unix_secs`: the API key with
// "auth_mode" "apikey", or the sign-in's tokens with "auth_mode" "chatgpt" and an empty refresh
// token. A setup token, a sign-in without an identity token and an unwritable time fail.
Result<json::Value> codex_auth_value(AccountKind kind, const Credential& credential, int64_t now_unix_secs);

// Writes `codex_auth_value` compactly to the home's "auth.json" as a private (0600) file; nothing
// is written when the value fails.
Status write_codex_auth_file(const std::filesystem::path& home, AccountKind kind, const Credential& credential,
                             int64_t now_unix_secs);

}  // namespace lanternwick
