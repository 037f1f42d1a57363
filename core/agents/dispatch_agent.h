// Which agent a session dispatched from the maker's task board starts with. Only Claude Code and
// Codex run a request with no person present; the default agent decides, else the first of the
// two that is installed and not switched off. The dispatch builds its refusal record from the
// reason; nothing is written.
// Thread-safety: any thread may call; each call reads "agents-settings.json" and searches for
// programs, so it blocks on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/user_folders.h"

namespace lanternwick {

struct DispatchChoice {
  // The chosen agent ("claude-code" or "codex"); on a refusal, the agent concerned, if any.
  std::optional<std::string> agent;
  // Empty when an agent is chosen; else "no_agent" or "permission_mode".
  std::string refusal;
  bool chosen() const { return refusal.empty(); }
  // The dispatch starts the program "codex" rather than "claude".
  bool codex() const { return chosen() && agent == "codex"; }
  friend bool operator==(const DispatchChoice&, const DispatchChoice&) = default;
};

// A stored default is taken as it is when it is Claude Code or Codex and not switched off (its
// program is looked for later, by the dispatch); another default is refused with
// "permission_mode". Without a default: "claude-code" when "claude" is installed, then "codex"
// when "codex" is, each unless switched off. Unreadable settings refuse with "no_agent".
DispatchChoice choose_dispatch_agent(std::string_view data_dir, const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
