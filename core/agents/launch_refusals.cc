#include "core/agents/launch_refusals.h"

#include <array>
#include <utility>

namespace lanternwick {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSentences = {{
    {"no_agent",
     "No default agent can take this request now. Choose a default agent with an account that has room, or try again "
     "later."},
    {"at_capacity", "This computer runs as many coding sessions as its limit allows. The run waits until one ends."},
    {"target_busy",
     "The other machine already runs two dispatched sessions, or its queue is full or its wait ran out. Try again "
     "when one ends."},
    {"not_in_group", "This folder is not on this computer, so no session starts for it."},
    {"spend_unknown",
     "A spending ceiling covers this start and its spend could not be read, so no paid agent starts."},
    {"not_on_target",
     "The other machine has no checkout of this folder's repository, so no session starts there."},
    {"target_refused", "The other machine refused the run before its agent started. Its own sentence is in detail."},
    {"ceiling_reached",
     "A spending ceiling is reached, so no paid agent starts. Its question waits in the Lanternwick window."},
    {"permission_mode",
     "Only Claude Code and Codex run a request with no person. Choose one of them as the default agent."},
    {"group_no_account",
     "This folder's group works for an organization and has no account of its own on this computer, so no session "
     "starts here."},
    {"target_unreachable", "The other machine did not answer over ssh, so no session starts there."},
    {"agent_not_installed", "The default agent is not installed on this computer. Install it, then try again."},
    {"root_full_access",
     "Claude Code does not start with full access (--dangerously-skip-permissions) as root, and Lanternwick runs as "
     "root here, so nothing started. Run Lanternwick as an ordinary user, or send the run with permissions \"ask\"."},
}};

constexpr std::string_view kGeneralSentence =
    "The workflow's hand-over is not waiting for this session, so nothing started.";

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

std::string_view explain_no_default_agent(std::string_view reason) {
  for (const auto& [code, sentence] : kSentences) {
    if (code == reason) return sentence;
  }
  return kGeneralSentence;
}

bool claude_refuses_full_access(uint32_t real_uid, const platform::EnvLookup& env) {
  return real_uid == 0 && env("IS_SANDBOX") != "1";
}

json::Value launch_summary_json(const std::optional<std::string>& agent, std::string_view reason,
                                const std::optional<std::string>& detail) {
  return json::Value::object({{"account_id", json::Value()},
                              {"agent", text_or_null(agent)},
                              {"detail", text_or_null(detail)},
                              {"launch_id", json::Value()},
                              {"message", json::Value::string(std::string(explain_no_default_agent(reason)))},
                              {"reason", json::Value::string(std::string(reason))},
                              {"state", json::Value::string("refused")}});
}

}  // namespace lanternwick
