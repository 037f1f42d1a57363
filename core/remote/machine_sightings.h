// The other machines this computer has dealt with besides those the person registered: the seat
// journal's grants and recalls and the run homes of remote dispatches ("remote-dispatch/*/
// .session.json"), one sighting per machine with where its tool lives when a record said so.
// Every machine returned passes the machine-name rule, so it may be handed to ssh.
// Thread-safety: reads files only; any thread, blocking it for the reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/programs/remote_command.h"

namespace lanternwick {

struct MachineSighting {
  std::string machine;
  int64_t last_at = 0;
  std::vector<std::string> known_by;  // "moves", "dispatch"; each once, in the order first seen
  std::optional<std::string> program;
  std::optional<std::string> data_dir;
  friend bool operator==(const MachineSighting&, const MachineSighting&) = default;
};

// Adds one sighting: a later time raises "last_at", a new source is appended, a missing program
// or data folder is filled. A machine text that breaks the machine-name rule is ignored.
void note_machine_sighting(std::vector<MachineSighting>& list, std::string_view machine, int64_t at,
                           std::string_view source, const std::optional<std::string>& program,
                           const std::optional<std::string>& data_dir);

// The sightings, earliest "last_at" first (equal times keep the order first noted).
std::vector<MachineSighting> read_remote_dispatch_homes(const std::filesystem::path& data_dir);

// Where the tool lives on `machine`: the caller's program and data folder, each when given, else
// that of the newest "granted" seat record of exactly that machine among the last 1000 (a folder
// the grant leaves out is the tool's own default), else the standard install place and the tool's
// own data folder. Recalls and dispatch run homes do not count here.
RemoteTool machine_tool(const std::filesystem::path& data_dir, std::string_view machine,
                        std::optional<std::string> program = std::nullopt,
                        std::optional<std::string> folder = std::nullopt);

// Where the tool lives on `machine` as the known machines say: the caller's program and data
// folder, each when given, else that of the first sighting of exactly that machine (read afresh),
// else the standard install place and the tool's own data folder.
RemoteTool locate_machine_tool(const std::filesystem::path& data_dir, std::string_view machine,
                               std::optional<std::string> program, std::optional<std::string> folder);

}  // namespace lanternwick
