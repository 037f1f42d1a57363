// A board run handed to another of the person's machines: the request hold of that machine, the
// repository's origin, the hand-over over ssh (after the machine's one proof), the refusals that
// machine answers with and the run's local record ("remote-dispatch/ID/.session.json" with its
// launch record), which the run's status and stop read later.
// Thread-safety: no state; any thread. Blocks on files and on up to a dozen ssh commands, so it
// runs on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

struct ElsewhereRun {
  std::string machine;
  std::optional<std::string> program;
  std::optional<std::string> remote_data_dir;
  bool queue_on_busy = false;
  std::string agent;  // "claude-code" or "codex"
  bool codex = false;
  std::string folder;
  json::Value workflow;
  std::string workflow_id;
  std::string handoff_id;
  std::string request;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> thread;
  std::optional<std::string> project;
  bool permissions_all = false;
  uint32_t timeout_minutes = 0;
  // Whether an origin ("host/owner/name") is a public repository whose runs must pass the IP gate
  // there; none: no run needs it.
  std::function<bool(const std::string& origin)> public_repository;
};

// The launch answer of the run: started or queued there ("launch_id", "target", "position"), or a
// refusal ("target_busy", "not_on_target", "target_unreachable"); an error when the hand-over
// could not be made or its record not written. `ssh` runs each command (the machine's proof first).
Result<json::Value> dispatch_elsewhere(const std::filesystem::path& data_dir, const ElsewhereRun& run,
                                       const SshRunner& ssh, LaunchScope* scope, const Clock& clock);

}  // namespace lanternwick
