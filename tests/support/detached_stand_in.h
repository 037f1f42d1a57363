// The compiled Claude Code stand-in (tests/support/agent_stand_in) started as a session the person
// began in a terminal of their own: double-forked, so its parent shell has already ended, in its
// working folder, with a Claude home of its own. It writes its status file and its transcript,
// which a test then rewrites to the state it needs.
// Thread-safety: no state; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace lanternwick::testing {

struct DetachedStandIn {
  uint32_t pid = 0;
  std::filesystem::path status;      // "<home>/sessions/<pid>.json"
  std::filesystem::path transcript;  // "<home>/projects/<folder's project name>/<id>.jsonl"
};

// Claude Code's folder name under "projects" for a working folder: every character but a letter
// or a digit as "-".
std::string claude_project_name(const std::filesystem::path& folder);

// Starts session `id` (the stand-in copied as "<bin>/claude" once) in `folder` with `home` as its
// CLAUDE_CONFIG_DIR, `extra_env` ("NAME=value …") put before it; waits for its status file and its
// transcript. A stand-in that never wrote them fails the test and gives pid 0.
DetachedStandIn start_detached_stand_in(const std::filesystem::path& bin, const std::string& id,
                                        const std::filesystem::path& home, const std::filesystem::path& folder,
                                        const std::string& extra_env = "");

// Rewrites its status file: `status` ("idle", "busy", …) since `since` (Unix seconds).
void write_stand_in_status(const DetachedStandIn& stand_in, const std::string& id,
                           const std::filesystem::path& folder, const std::string& status, int64_t since);

}  // namespace lanternwick::testing
