// The answer of a dispatch that was refused before anything started: the reason's sentence for
// the person and the summary object that carries it.
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

// The sentence for a refusal reason code; one general sentence for a code it does not know.
std::string_view explain_no_default_agent(std::string_view reason);

// {"account_id": null, "agent", "detail", "launch_id": null, "message", "reason",
// "state": "refused"}, members in ascending byte order; an absent agent or detail is null.
json::Value launch_summary_json(const std::optional<std::string>& agent, std::string_view reason,
                                const std::optional<std::string>& detail);

}  // namespace lanternwick
