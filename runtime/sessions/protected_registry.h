// The registry of sessions that another tool of the platform keeps and that this program never
// parks, ends, restarts or moves: members named by folder, session id or process id. The file is
// only read, afresh at each decision: "/var/lib/kestrelmoor/protected/registry.json" (a build with the
// test hooks reads the path in LANTERNWICK_PROTECTED_REGISTRY instead). A missing registry folder protects nothing; a folder whose
// registry cannot be read or trusted protects everything until it is mended.
// Thread-safety: no state; a loaded registry is an immutable value. Loading blocks on the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/sessions/capacity_counts.h"

namespace lanternwick {

inline constexpr char kProtectedRegistryPath[] = "/var/lib/kestrelmoor/protected/registry.json";

struct ProtectedMember {
  std::string id;
  std::vector<std::string> folders;  // trailing slashes dropped; "" matches every folder
  std::vector<std::string> session_ids;
  std::vector<uint32_t> pids;
};

struct ProtectedRegistry {
  enum class State { absent, unmeasured, members };
  State state = State::absent;
  std::vector<ProtectedMember> members;  // the unexpired ones, in file order
};

// The registry path: the fixed one; in a build with the test hooks, LANTERNWICK_PROTECTED_REGISTRY
// when it is set to an absolute path.
std::string protected_registry_path();

// Reads and checks the registry at `path`; members are expired by the clock's time at the load.
// Never fails.
ProtectedRegistry load_protected_registry(const std::string& path, const Clock& clock);

// Nothing when not protected; "registry-unmeasured" for a registry that cannot be trusted; else
// "protected " and the first matching member's id. A pid of 0 never matches.
std::optional<std::string> match_protected_registry(const ProtectedRegistry& registry, std::string_view folder,
                                                    std::optional<std::string_view> session_id = std::nullopt,
                                                    std::optional<uint32_t> pid = std::nullopt);

// Whether a folder may not be used for moved or overflow work, nor held to the session limit or
// the disk floor: a member of the registry names it (an absent or untrusted registry names none),
// or it lies in the built-in protected folder. Invalid UTF-8 in `folder` is replaced first.
bool is_protected(const ProtectedRegistry& registry, std::string_view folder);

// The protected sessions hook that the account service installs into the capacity counting:
// the folders and session ids of the registry's members and the slots of the lane "protected"
// (2, plus 1 for every privileged member holding a session id: "lifetime" "always_on", or no
// lifetime and a role of "pm", "ceo", "sales", "healer" or "support"). None when the registry
// cannot be read or trusted.
std::optional<ProtectedSessions> protected_sessions_hook();

}  // namespace lanternwick
