// The GitHub command-line tool `gh`: the one runner of it, the owners of its sign-in, an owner's
// repositories with their local clones and a proposed clone folder, and clones made in a hidden
// staging folder that is renamed into place only when complete. Every `gh` run has a deadline and
// is killed with its process group when it passes it. Nothing here is stored.
// Thread-safety: any thread; every function blocks (the tool, the walk, the clone) and belongs on
// the blocking bridge. The clone's set of staging folders in use is a leaf lock, held only to look
// up, add or remove one folder.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace github_message {
inline constexpr char kNoAnswer[] = "GitHub did not answer";
inline constexpr char kOwnerInvalid[] = "GitHub owner invalid";
inline constexpr char kFolderInvalid[] = "Clone folder invalid";
inline constexpr char kFolderExists[] = "Clone folder exists";
inline constexpr char kCloneFailed[] = "Clone failed";
}  // namespace github_message

// 1 to 39 ASCII letters, digits and hyphens, not beginning or ending with a hyphen.
bool is_github_owner_name(std::string_view name);
// 1 to 100 ASCII letters, digits, dots, underscores and hyphens; not "." or "..".
bool is_github_repository_name(std::string_view name);

// The host whose remotes are GitHub's: LANTERNWICK_GITHUB_HOST, else "github.com".
std::string github_host(const platform::EnvLookup& env = platform::process_env);

// The organisation whose public repositories a board run hands to another machine only through
// the IP gate: LANTERNWICK_HOME_ORGANIZATION, else "kestrelmoor" (lowered).
std::string recognised_repository_owner(const platform::EnvLookup& env = platform::process_env);

// The full names ("owner/name", in lower case) of `owner`'s public repositories, by the signed-in
// `gh`: an organisation's, else a personal account's own; lines that are not one owner name, a
// slash and one repository name are left out. "GitHub did not answer" when `gh` is missing or both
// listings fail, "GitHub owner invalid" for an owner name that is not one.
Result<std::set<std::string>> list_public_repositories(const std::string& owner,
                                                       const platform::EnvLookup& env = platform::process_env);

// The full names of the public repositories in what the listing printed, one a line: lowered,
// each line that is not one owner name, a slash and one repository name left out.
std::set<std::string> read_gh_repository_names(std::string_view listed);

// The `github_owners` answer of what `gh` printed for the signed-in login and for its
// organisations (one login a line): the login first, then the organisations that are owner names
// in name order, each once whatever its case; "GitHub did not answer" when the login is no owner
// name.
Result<json::Value> read_gh_owners(std::string_view user, std::string_view orgs);

// The `github_repositories` answer of what `gh repo list --json` printed for `owner`: the entries
// whose name is a repository name, with the local clone `clones` holds for their lowered name, and
// the folder new clones go to (the parent holding most of the clones, else `home`). "GitHub did
// not answer" when the output is no JSON array.
Result<json::Value> read_gh_repositories(std::string_view listed, const std::string& owner,
                                         const std::map<std::string, std::string>& clones,
                                         const std::optional<std::string>& home);

// Runs `gh` (its full path) with the arguments, without prompts, pagers or update notices; its
// standard output when it exits 0 within the deadline with at most 8 MiB of UTF-8, else none.
std::optional<std::string> run_gh(const std::string& gh, const std::vector<std::string>& args,
                                  std::chrono::seconds deadline);

// `github_owners`: {"available", "owners", "reason"}; "GitHub did not answer" when a signed-in
// `gh` fails.
Result<json::Value> list_github_owners(const platform::EnvLookup& env = platform::process_env);

// `github_repositories`: {"clone_into", "owner", "repositories"}.
Result<json::Value> list_github_repositories(const std::string& owner, const Snapshot& snapshot,
                                             const platform::EnvLookup& env = platform::process_env);

// `github_clone`: {"folder"} of the new clone at `into`/`name`.
Result<json::Value> clone_github_repository(const std::string& owner, const std::string& name, const std::string& into,
                                            const platform::EnvLookup& env = platform::process_env);
// The same for callers that need only the new folder. `rename` is the clone's last move, the
// no-replace rename (tests stand in for a file system that refuses it).
Result<std::string> clone_github_repository_folder(
    const std::string& owner, const std::string& name, const std::string& into,
    const platform::EnvLookup& env = platform::process_env,
    const platform::RenameNoReplace& rename = platform::rename_no_replace);

}  // namespace lanternwick
