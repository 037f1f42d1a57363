// "mcp-proof.json" in the data folder: the proof that the lanternwick MCP server answered a tool
// call of a coding agent, {"client": the agent's name as its `initialize` gave it (null when it
// gave none), "at": Unix seconds}. The server writes it at each answered call; onboarding reads
// it. Thread-safety: no state; any thread. Calls block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kMcpProofFile[] = "mcp-proof.json";
// A proof larger than this is none.
inline constexpr uint64_t kMcpProofLimit = 4096;
// A client's name longer than this is kept to its first bytes, so that the proof stays within
// its limit.
inline constexpr size_t kMcpClientNameLimit = 256;

// The proof's object; none when the file is missing, larger than kMcpProofLimit or no object.
std::optional<json::Value> read_mcp_proof(const std::filesystem::path& data_dir);

// Writes the proof privately (0600, replaced whole).
Status write_mcp_proof(const std::filesystem::path& data_dir, const std::optional<std::string>& client, int64_t at);

}  // namespace lanternwick
