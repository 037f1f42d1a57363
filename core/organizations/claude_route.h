// The Claude route of a project folder. Claude Code reads a project's environment from the "env"
// object of the folder's ".claude/settings.local.json"; for every routed folder the writer puts
// a route block there (the proxy's "/claude/<group>" base URL, the folder's capability header
// and, when Claude Code's own sign-in is off, the placeholder bearer token), remembers what it
// wrote in "claude-bindings.json" (the capability only as its SHA-256) and hides the file from
// git through the repository's local exclude file. A block pointing Claude Code anywhere else is
// never taken over; folders of the launch route table get their block released instead.
// Settings files are opened once without following a link and judged on the descriptor (a
// regular file of at most 1 MiB); they are replaced through a synced temporary file and a rename.
// Thread-safety: no state; every call but the pure ones blocks on the file system, so
// asynchronous code runs them through the bridge. No lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/credentials/claude_bindings.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/launch_route_table.h"
#include "core/organizations/released_folders.h"

namespace lanternwick {

inline constexpr std::string_view kCapabilityHeaderPrefix = "X-Lanternwick-Capability: ";
inline constexpr std::string_view kShellBearer = "lanternwick-shell";
inline constexpr std::string_view kClaudeLocalSettings = ".claude/settings.local.json";
inline constexpr std::string_view kExcludeComment =
    "# Orvane Lanternwick (LW-118): the project's Claude Code route, local only";
inline constexpr uint64_t kClaudeSettingsLimit = 1024 * 1024;

// "http://127.0.0.1:<digits>/claude/<one or more characters, none a slash>".
bool is_proxy_base_url(std::string_view text);

// The path, its parent and its grandparent, each without following a link: true at the first
// that belongs to another user than the real one or cannot be examined for lack of permission.
bool owned_by_another_user(const std::filesystem::path& path);

// A settings file: missing, an object, or unreadable (not a regular file, a link, over 1 MiB,
// not JSON, not an object, a key repeated in the object or in its "env"). Only white space reads
// as an empty object.
struct SettingsMissing {};
struct SettingsUnreadable {};
using ClaudeSettings = std::variant<SettingsMissing, json::Value, SettingsUnreadable>;
ClaudeSettings read_claude_settings(const std::filesystem::path& path);

// Pretty JSON (two spaces, keys in byte order at every depth, final newline), mode 0600, through
// ".settings.local.<uuid>.tmp" beside it; the parent is made when missing. False on failure,
// with the old file in place and no temporary file left.
bool write_claude_settings(const std::filesystem::path& path, const json::Value& object);

// Adds the folder's settings file to the local exclude file of the repository that holds the
// folder, once, through a temporary file and a rename. Failures are ignored.
void write_git_exclude(const std::filesystem::path& folder);

// Pool id -> the folder capabilities of its routes, in route order; non-UTF-8 folders left out.
std::map<std::string, std::vector<std::string>> folder_capability_table(const std::vector<FolderRoute>& routes,
                                                                        std::string_view token,
                                                                        const PoolSalts& salts);

// The outcome of taking the program's keys out of a folder's settings where the launch route
// takes over: "unwritable", "another_user", "clean" or "removed" with the keys (in a dry run:
// the keys that would go).
struct BlockRelease {
  std::string state;
  std::vector<std::string> keys;
  friend bool operator==(const BlockRelease&, const BlockRelease&) = default;
};
BlockRelease release_folder_block(const std::string& folder, const std::vector<ClaudeBinding>& bindings,
                                  bool dry_run);

enum class BindingRemoval { nothing, removed, failed };
// Takes out exactly what the binding wrote (its base URL, its capability, the placeholder token).
BindingRemoval remove_binding_route(const ClaudeBinding& binding);

// At most 2048 bindings and 4 MiB of text, else kBindingsUnreadable; then the private write.
Status save_claude_bindings(const std::filesystem::path& data_folder, const std::vector<ClaudeBinding>& bindings);

struct ClaudeRouteReport {
  std::vector<std::string> failed;
  std::vector<std::string> refused;
  std::vector<std::string> foreign_owner;
  std::map<std::string, std::vector<std::string>> capabilities;
  ReleasedCapabilities released;
  size_t written = 0;
  size_t unchanged = 0;
  size_t removed = 0;
  std::set<std::string> routed;
  std::set<std::string> launch_routed;
};

// What the writer needs of the proxy: its address ("127.0.0.1:<port>"), its capability token, the
// groups' salts and whether the placeholder bearer token is written.
struct ClaudeRouteProxy {
  std::string address;
  std::string token;
  PoolSalts salts;
  bool placeholder = false;
};

// The releases the route writer records for `routes`: each bound folder whose route now serves
// another group (folders the launch route table covers and folders not in UTF-8 aside), in route
// order, then each bound folder no route names any more, in binding order; as (folder, the group
// it left) pairs.
std::vector<std::pair<std::string, std::string>> binding_releases(const std::vector<ClaudeBinding>& bindings,
                                                                  const std::vector<FolderRoute>& routes,
                                                                  const LaunchRouteChoice& choice);

// Writes the route block of every route (from `scan_folder_route`), releases the blocks of
// folders the launch route table covers and of bindings no route names any more, saves the
// bindings and updates the released folders. Fails, touching nothing, when the bindings cannot
// be loaded; a failed save is returned after the settings files were written.
Result<ClaudeRouteReport> write_folder_claude_route(const std::filesystem::path& data_folder,
                                                    const std::vector<FolderRoute>& routes,
                                                    const ClaudeRouteProxy& proxy, int64_t now);

// The routes among `routes` whose folder's settings still send a capability header of the
// program's single-line form other than the one `token` and `salts` now give it: the proxy
// refuses their Claude Code until the route writer rewrites them. A folder without such a header
// is not one.
std::vector<FolderRoute> folders_on_replaced_capability(const std::vector<FolderRoute>& routes, std::string_view token,
                                                        const PoolSalts& salts);

// The pins of one folder: each of ".claude/settings.json" and ".claude/settings.local.json" whose
// "env" sets a non-blank ANTHROPIC_BASE_URL, as {"file","folder","kind","route"}; the route is
// the URL's scheme and host (never a user or password) or "(not a URL)".
std::vector<json::Value> claude_route_pins(const std::filesystem::path& folder);

// The breadth-first walk below `root` to `depth` levels (at most 200,000 folders; hidden,
// dependency and build folders and links skipped) with the pins found and their counts.
inline constexpr size_t kMostScannedFolders = 200'000;
json::Value scan_route_pins(const std::filesystem::path& root, uint64_t depth, size_t limit = kMostScannedFolders);

// The folders of the answer's pins of kind "lanternwick" in ".claude/settings.local.json", in pin
// order, repeats kept.
std::vector<std::string> migratable_pin_folders(const json::Value& answer);

// Releases the blocks of the handed-over folders and of the bindings the table covers, each
// folder once in byte order, and (not in a dry run) drops the bindings of the handled folders.
Result<std::vector<std::pair<std::string, BlockRelease>>> release_folder_routes(
    const std::filesystem::path& data_folder, const LaunchRouteChoice& choice,
    const std::vector<std::string>& folders, bool dry_run);

}  // namespace lanternwick
