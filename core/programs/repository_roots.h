// Repository roots: a group's flat folder list shown as repositories, each once, with the folders
// that derive from it (its linked worktrees, other clones of the same remote, submodule checkouts
// and "-data" folders beside it). Read from a few small files under each folder's git folder
// without running git; changes nothing and never fails. Also the small folder facts the searches
// and clones share: the default search folder, scratch and hidden folders.
// Thread-safety: no state; any thread. Everything here reads files and belongs on a blocking
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.h"

namespace lanternwick {

// The git facts of one folder that is the top of a checkout.
struct GitHead {
  std::string common_dir;                   // canonical; equal for every checkout of one repository
  std::optional<std::string> remote;        // normalized origin remote
  std::optional<std::string> branch;        // absent when HEAD is detached or unreadable
  std::optional<std::string> superproject;  // a submodule's containing repository's common folder
  bool main_checkout = false;               // ".git" is a folder
};

// Nothing when the folder itself is not the top of a checkout (its parents are never searched).
std::optional<GitHead> read_git_head(const std::string& folder);

struct DerivedFolder {
  std::string folder;
  std::string kind;  // "worktree", "clone", "module" or "data"
  std::optional<std::string> branch;
  friend bool operator==(const DerivedFolder&, const DerivedFolder&) = default;
};

struct RepositoryRoot {
  std::string folder;
  std::vector<DerivedFolder> derived;
  std::string name;
  std::optional<std::string> branch;
  std::optional<std::string> remote;
};

// Every input folder once, as a root or as a derived folder, in input order of the roots; only a
// submodule whose containing repository is not itself a root is left out.
std::vector<RepositoryRoot> discover_repository_roots(const std::vector<std::string>& folders);

// The derived folders of the root whose folder text is exactly `folder` among the roots of
// `folders`; none when it is not a root there.
std::vector<std::string> root_derived_folders(const std::vector<std::string>& folders, const std::string& folder);

// The home folder, HOME else USERPROFILE (a value that is empty or not valid UTF-8 counts as
// unset): its "DATA" folder when that is a folder, else the home folder itself; none without either.
std::optional<std::string> home_dir_from_env(const platform::EnvLookup& env = platform::process_env);

// The temporary and cache folders, as written: TMPDIR, /tmp, /private/tmp, /private/var/folders,
// /var/tmp, and the home folder's (HOME, else USERPROFILE) .cache, Library/Caches and AppData/Local/Temp.
std::vector<std::string> scratch_roots(const platform::EnvLookup& env = platform::process_env);

// Under a temporary or cache folder (TMPDIR, /tmp, /var/tmp, ~/.cache and their macOS
// counterparts), each also in canonical form.
bool is_scratch_location(std::string_view path, const platform::EnvLookup& env = platform::process_env);

// A folder below the home folder whose first component there begins with a dot or is "Library"
// or "AppData".
bool is_hidden_home_folder(std::string_view path, std::string_view home);

}  // namespace lanternwick
