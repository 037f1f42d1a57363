// Carrying MCP sign-ins between Claude homes. A person signs in to an MCP server from one home
// (usually their own Claude Code folder) and starts a session in another that this program
// prepared; before that session starts, the launch step calls `sync_mcp_homes`, which copies into
// the prepared home's credential document, server by server, the freshest access token that any
// other known home holds as its own sign-in.
// What travels is an access token with its expiry and the data describing the server and the
// client, never a refresh token or a client secret; a home's own sign-in at a server (one with a
// refresh token) is never overwritten. Source homes are only read; only the target is written,
// under its Claude account lock.
// A process-wide cache keeps each source home's own MCP sign-ins against the stamp of its
// document, so an unchanged home is not read again.
// Thread-safety: any thread; the cache has its own lock, held for one look-up or one store (a leaf,
// never across a file call). A sync blocks on files and may wait for the account lock: run it
// through the blocking bridge.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "core/external/claude_account_lock.h"
#include "core/external/claude_home_credentials.h"

namespace lanternwick {

// An access token expiring within this many milliseconds of now is not carried, and a target's
// entry expiring within it always gives way.
inline constexpr int64_t kMcpFreshnessMarginMs = 300000;

// Copies the other homes' fresh MCP sign-ins into `target`'s document and gives how many entries
// were stored (0 when nothing was written), or a message: the account lock failed or was lost, or
// the write failed. `homes` is the launch step's list in its order (a home with the target's key is
// skipped); earlier homes win ties. `now_ms` is milliseconds since the Unix epoch. With no
// candidate the target is neither locked nor read.
Result<int> sync_mcp_homes(const ClaudeHome& target, const std::vector<ClaudeHome>& homes, int64_t now_ms,
                           const LockTiming& timing = {});

}  // namespace lanternwick
