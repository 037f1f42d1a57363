#include "runtime/handlers/github.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "base/guarded.h"
#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/organizations/repository_walk.h"
#include "core/programs/program_lookup.h"
#include "core/programs/repository_roots.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "platform/tool_run.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace github_message;

constexpr size_t kOutputLimit = 8u << 20;
constexpr std::chrono::seconds kQuery(30);
constexpr std::chrono::seconds kClone(1800);

json::Value text(const std::string& s) { return json::Value::string(s); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
bool same_ignoring_case(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }


std::optional<std::string> find_gh(const platform::EnvLookup& env) {
  std::optional<fs::path> gh = find_program("gh", env);
  if (!gh) return std::nullopt;
  return gh->string();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(trim_unicode_white_space(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The staging folders of the clones running in this process.
Guarded<std::set<std::string>>& staging_in_use() {
  static auto* in_use = new Guarded<std::set<std::string>>();
  return *in_use;
}

// Removes whatever is at `path`; a link is removed itself, never followed.
bool remove_entry(const std::string& path) {
  auto st = platform::link_status(path);
  if (!st.ok()) return st.error().not_found();
  if (!st->is_directory()) return platform::remove_file(path).ok() || !platform::link_status(path).ok();
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

bool exists_no_follow(const std::string& path) { return platform::link_status(path).ok(); }

}  // namespace

bool is_github_owner_name(std::string_view name) {
  if (name.empty() || name.size() > 39 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool is_github_repository_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string github_host(const platform::EnvLookup& env) {
  std::optional<std::string> host = env("LANTERNWICK_GITHUB_HOST");
  return host && !host->empty() ? lowered(*host) : std::string("github.com");
}

std::string recognised_repository_owner(const platform::EnvLookup& env) {
  std::optional<std::string> owner = env("LANTERNWICK_HOME_ORGANIZATION");
  return owner && !owner->empty() ? lowered(*owner) : std::string("kestrelmoor");
}

Result<std::set<std::string>> list_public_repositories(const std::string& owner, const platform::EnvLookup& env) {
  std::optional<std::string> gh = find_gh(env);
  if (!gh) return Error{kNoAnswer};
  if (!is_github_owner_name(owner)) return Error{kOwnerInvalid};
  // An organisation's public repositories, else a personal account's own. An organisation that
  // answers with no line has none: that is no reason to ask for a person.
  const std::string filter = ".[] | select(.private == false) | .full_name";
  std::optional<std::string> listed =
      run_gh(*gh, {"api", "orgs/" + owner + "/repos?type=public&per_page=100", "--paginate", "--jq", filter}, kQuery);
  if (!listed) {
    listed = run_gh(*gh, {"api", "users/" + owner + "/repos?type=owner&per_page=100", "--paginate", "--jq", filter},
                    kQuery);
  }
  if (!listed) return Error{kNoAnswer};
  return read_gh_repository_names(*listed);
}

std::set<std::string> read_gh_repository_names(std::string_view listed) {
  std::set<std::string> names;
  for (std::string_view line : text_lines(listed)) {
    const std::string name = lowered(trim_unicode_white_space(line));
    const size_t slash = name.find('/');
    if (slash == std::string::npos || !is_github_owner_name(std::string_view(name).substr(0, slash)) ||
        !is_github_repository_name(std::string_view(name).substr(slash + 1))) {
      continue;
    }
    names.insert(name);
  }
  return names;
}

std::optional<std::string> run_gh(const std::string& gh, const std::vector<std::string>& args,
                                  std::chrono::seconds deadline) {
  // The child's PATH: gh's own folder, git's, then the inherited entries (empty ones kept).
  std::vector<std::string> env = platform::current_environment();
  std::optional<std::string> inherited;
  std::erase_if(env, [&](const std::string& entry) {
    for (const char* name : {"GH_PROMPT_DISABLED=", "GH_NO_UPDATE_NOTIFIER=", "GIT_TERMINAL_PROMPT=", "PAGER="}) {
      if (entry.starts_with(name)) return true;
    }
    if (!entry.starts_with("PATH=")) return false;
    inherited = entry.substr(5);
    return true;
  });
  std::vector<std::string> folders = {path_parent(gh).value_or("")};
  if (std::optional<fs::path> git = find_program("git")) folders.push_back(path_parent(git->string()).value_or(""));
  std::string path;
  bool joinable = true;
  for (const std::string& folder : folders) {
    joinable = joinable && folder.find(':') == std::string::npos;
    path += folder + ":";
  }
  if (joinable) {
    path += inherited.value_or("");
    if (!inherited) path.pop_back();
  } else {
    path = inherited.value_or("");
  }
  if (joinable || inherited) env.push_back("PATH=" + path);
  env.insert(env.end(), {"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "GIT_TERMINAL_PROMPT=0", "PAGER=cat"});

  platform::ToolCommand command;
  command.argv.push_back(gh);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  platform::ToolRun run = platform::run_tool(command, deadline, kOutputLimit + 1);
  if (!run.started || run.killed_at_deadline || run.exit_status != 0) return std::nullopt;
  if (run.output.size() > kOutputLimit || !is_valid_utf8(run.output)) return std::nullopt;
  return std::move(run.output);
}

Result<json::Value> list_github_owners(const platform::EnvLookup& env) {
  auto unavailable = [](const char* reason) {
    return sorted_object({{"available", json::Value::boolean(false)},
                          {"owners", json::Value::array({})},
                          {"reason", json::Value::string(reason)}});
  };
  std::optional<std::string> gh = find_gh(env);
  if (!gh) return unavailable("missing");
  std::optional<std::string> user = run_gh(*gh, {"api", "user", "--jq", ".login"}, kQuery);
  if (!user) {
    if (!run_gh(*gh, {"auth", "status"}, kQuery)) return unavailable("signed_out");
    return Error{kNoAnswer};
  }
  if (!is_github_owner_name(trim_unicode_white_space(*user))) return Error{kNoAnswer};
  std::optional<std::string> orgs = run_gh(*gh, {"api", "user/orgs", "--paginate", "--jq", ".[].login"}, kQuery);
  if (!orgs) return Error{kNoAnswer};
  return read_gh_owners(*user, *orgs);
}

Result<json::Value> read_gh_owners(std::string_view user, std::string_view orgs) {
  const std::string login(trim_unicode_white_space(user));
  if (!is_github_owner_name(login)) return Error{kNoAnswer};
  std::vector<std::string> names;
  for (std::string& line : lines_of(orgs)) {
    if (is_github_owner_name(line)) names.push_back(std::move(line));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
  // A name printed twice is listed once, also when another spelling of it was printed between the
  // two; two spellings of a name are listed as printed.
  std::set<std::string> seen;
  std::erase_if(names, [&](const std::string& name) { return !seen.insert(name).second; });
  auto owner = [](const std::string& login, const char* kind) {
    return sorted_object({{"kind", json::Value::string(kind)}, {"login", text(login)}});
  };
  json::Value::Items owners = {owner(login, "user")};
  for (const std::string& name : names) {
    if (!same_ignoring_case(name, login)) owners.push_back(owner(name, "organization"));
  }
  return sorted_object({{"available", json::Value::boolean(true)},
                        {"owners", json::Value::array(std::move(owners))},
                        {"reason", json::Value()}});
}

Result<json::Value> list_github_repositories(const std::string& owner, const Snapshot& snapshot,
                                             const platform::EnvLookup& env) {
  std::optional<std::string> gh = find_gh(env);
  if (!gh) return Error{kNoAnswer};
  const std::optional<std::string> home = home_dir_from_env(env);
  std::vector<std::string> roots;
  if (home) roots.push_back(*home);
  for (const Project& group : snapshot.projects) {
    for (const std::string& folder : group.folders) {
      std::optional<std::string> parent = path_parent(folder);
      if (!parent) continue;
      auto st = platform::file_status(*parent);
      if (!st.ok() || !st->is_directory()) continue;
      if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_lies_under(*parent, r); })) {
        continue;
      }
      roots.push_back(*parent);
    }
  }
  const RepositoryWalk walk = walk_repository_folders(roots, snapshot);
  if (!is_github_owner_name(owner)) return Error{kOwnerInvalid};
  std::optional<std::string> listed =
      run_gh(*gh, {"repo", "list", owner, "--limit", "1000", "--json", "name,url,isArchived,isFork"}, kQuery);
  if (!listed) return Error{kNoAnswer};

  // The local clones of this owner's repositories, by lower-case name; a later folder wins.
  const std::string prefix = github_host(env) + "/" + lowered(owner) + "/";
  std::map<std::string, std::string> clones;
  for (const WalkEntry& entry : walk.repositories) {
    if (!entry.remote) continue;
    const std::string remote = lowered(*entry.remote);
    if (remote.starts_with(prefix)) clones[remote.substr(prefix.size())] = entry.folder;
  }
  return read_gh_repositories(*listed, owner, clones, home);
}

Result<json::Value> read_gh_repositories(std::string_view listed, const std::string& owner,
                                         const std::map<std::string, std::string>& clones,
                                         const std::optional<std::string>& home) {
  auto parsed = json::read_strict(trim_unicode_white_space(listed));
  if (!parsed.ok() || !parsed->is_array()) return Error{kNoAnswer};
  std::vector<std::pair<std::string, size_t>> per_parent;  // in the order first seen
  json::Value::Items repositories;
  for (const json::Value& element : parsed->items()) {
    const json::Value* name = element.is_object() ? element.find("name") : nullptr;
    if (!name || !name->is_string() || !is_github_repository_name(name->as_string())) continue;
    auto flag = [&](const char* key) {
      const json::Value* v = element.find(key);
      return json::Value::boolean(v && v->is_bool() && v->as_bool());
    };
    const json::Value* url = element.find("url");
    json::Value folder;
    if (auto clone = clones.find(lowered(name->as_string())); clone != clones.end()) {
      folder = text(clone->second);
      const std::string parent = path_parent(clone->second).value_or(clone->second);
      auto counted = std::find_if(per_parent.begin(), per_parent.end(), [&](const auto& p) { return p.first == parent; });
      if (counted == per_parent.end()) per_parent.emplace_back(parent, 1);
      else ++counted->second;
    }
    repositories.push_back(sorted_object({{"archived", flag("isArchived")},
                                          {"folder", std::move(folder)},
                                          {"fork", flag("isFork")},
                                          {"name", text(name->as_string())},
                                          {"url", url && url->is_string() ? text(url->as_string()) : json::Value()}}));
  }
  json::Value clone_into = home ? text(*home) : json::Value();
  if (!per_parent.empty()) {
    std::sort(per_parent.begin(), per_parent.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      const auto x = path_components(a.first), y = path_components(b.first);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    clone_into = text(per_parent.front().first);
  }
  return sorted_object({{"clone_into", std::move(clone_into)},
                        {"owner", text(owner)},
                        {"repositories", json::Value::array(std::move(repositories))}});
}

Result<std::string> clone_github_repository_folder(const std::string& owner, const std::string& name,
                                                   const std::string& into, const platform::EnvLookup& env,
                                                   const platform::RenameNoReplace& rename) {
  std::optional<std::string> gh = find_gh(env);
  if (!gh) return Error{kNoAnswer};
  if (!is_github_owner_name(owner) || !is_github_repository_name(name)) return Error{kOwnerInvalid};
  if (into.empty() || into.front() != '/') return Error{kFolderInvalid};
  if (auto folder = platform::file_status(into); !folder.ok() || !folder->is_directory()) return Error{kFolderInvalid};
  const std::string target = join_path(into, name);
  const std::string staging = join_path(into, "." + name + ".lanternwick-partial");
  if (exists_no_follow(target)) return Error{kFolderExists};
  // A clone of the same target already running here keeps its staging folder.
  if (!staging_in_use().lock()->insert(staging).second) return Error{kFolderExists};
  struct Release {
    const std::string& staging;
    ~Release() { staging_in_use().lock()->erase(staging); }
  } release{staging};

  if (exists_no_follow(staging) && !remove_entry(staging)) return Error{kCloneFailed};
  if (!run_gh(*gh, {"repo", "clone", owner + "/" + name, staging}, kClone)) {
    (void)remove_entry(staging);
    return Error{kCloneFailed};
  }
  if (!platform::file_status(join_path(staging, ".git")).ok()) {
    (void)remove_entry(staging);
    return Error{kCloneFailed};
  }
  if (exists_no_follow(target)) {
    (void)remove_entry(staging);
    return Error{kFolderExists};
  }
  // Never replaces what appears at the target even now, an empty folder included.
  if (!platform::rename_into_free(staging, target, rename).ok()) return Error{kCloneFailed};
  return target;
}

Result<json::Value> clone_github_repository(const std::string& owner, const std::string& name, const std::string& into,
                                            const platform::EnvLookup& env) {
  LW_ASSIGN_OR_RETURN(std::string folder, clone_github_repository_folder(owner, name, into, env));
  return sorted_object({{"folder", text(folder)}});
}

}  // namespace lanternwick
