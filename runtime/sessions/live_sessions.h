// The live session registry "live-sessions.json": the interactive Claude Code sessions this
// computer ran in the last seven days, with the folder each announced itself in, its working
// folder, the program it runs in, its pid, when it was first and last seen and, once gone, when
// and why it ended ("boot": before the computer last started; "watched": while the registry was
// kept). At most 500 sessions; "last_seen" advances in batches so a steady set of sessions costs
// about one write an hour, and an update that changes nothing writes nothing.
// Thread-safety: no state. The update runs on the session watch's one thread; readers take no
// lock (every write replaces the file in one rename). Blocks on the file system and /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lanternwick {

struct LiveSession {
  std::string config;
  std::string cwd;
  std::string host;
  uint32_t pid = 0;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  std::string kind;
  std::optional<int64_t> ended_at;
  std::optional<std::string> ended;
  friend bool operator==(const LiveSession&, const LiveSession&) = default;
};

struct LiveSessions {
  std::map<std::string, LiveSession> sessions;  // by agent session id
  bool read = false;                            // false for a missing, oversized or malformed file
};

LiveSessions read_live_sessions_file(const std::filesystem::path& data_folder);

// One session found alive in a status file.
struct FoundSession {
  std::string session_id;
  std::string config;
  std::string cwd;
  std::string kind;
  uint32_t pid = 0;
};

// What the update needs of the computer, so tests can give it.
struct LiveSessionFacts {
  std::vector<FoundSession> found;     // in status-file order, not yet filtered
  std::optional<int64_t> boot_time;    // the computer's last start
  bool own_sign_in_off = false;
};

// The facts of this computer now: the status files of the sessions whose pids are in `live`.
LiveSessionFacts live_session_facts(const std::filesystem::path& data_folder, const std::set<uint32_t>& live);

// Brings "live-sessions.json" up to date with `facts` at `now`; `host_of` names the program a new
// session runs in.
void update_live_sessions(const std::filesystem::path& data_folder, const LiveSessionFacts& facts, int64_t now,
                          std::string (*host_of)(uint32_t));

}  // namespace lanternwick
