// The answer of a dispatch that was refused before anything started: the reason's sentence for
// the person and the summary object that carries it; and Claude Code's own refusal of full access
// as root, which a board run meets before its agent could start.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The sentence for a refusal reason code; one general sentence for a code it does not know.
std::string_view explain_no_default_agent(std::string_view reason);

// {"account_id": null, "agent", "detail", "launch_id": null, "message", "reason",
// "state": "refused"}, members in ascending byte order; an absent agent or detail is null.
json::Value launch_summary_json(const std::optional<std::string>& agent, std::string_view reason,
                                const std::optional<std::string>& detail);

// Claude Code does not start with "--dangerously-skip-permissions" (nor "--permission-mode
// bypassPermissions") while its real user is root, unless IS_SANDBOX is exactly "1" in its
// environment: it prints one line and exits 1. True when a Claude Code run by a process of
// `real_uid` with `env` would refuse so.
bool claude_refuses_full_access(uint32_t real_uid, const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
