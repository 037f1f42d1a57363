#include "runtime/handlers/folder_classification.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "base/git_remote.h"
#include "base/mutex.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/programs/repository_roots.h"
#include "core/rules/folder_attribution.h"
#include "core/rules/organizations.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

struct OutcomeText {
  std::string_view word;
  std::string_view sentence;
};
constexpr std::array<OutcomeText, 7> kOutcomes = {{
    {"suggested", ""},
    {"waiting", "This folder already waits for an answer in Lanternwick."},
    {"declined", "This folder was declined for its project and is not offered again."},
    {"in_project", "This folder is already part of a project."},
    {"unassigned",
     "This repository is in no group, so it works with the default group. Put it in a group on the Projects page, "
     "or with lanternwick project move-root."},
    {"not_ours",
     "No project claims this folder: it is not a worktree, a clone or a source repository of exactly one project."},
    {"full", suggestion_message::kFull},
}};

constexpr size_t kCanonicalLimit = 1024;
constexpr auto kCacheFor = std::chrono::seconds(30);
constexpr size_t kWalkLimit = 64;

std::optional<std::string> canonical_text(const std::string& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

bool contains_group_folder(const Snapshot& snapshot, const std::string& path) {
  for (const Project& g : snapshot.projects) {
    for (const std::string& f : g.folders) {
      if (path_lies_under(f, path)) return true;
    }
  }
  return false;
}

// The path text of the attribution document, or none.
std::optional<std::string> attribution_path_text(const std::string& path) {
  if (!is_valid_utf8(path)) return std::nullopt;
  std::string text = path;
  if (text.starts_with("\\\\?\\")) text = text.substr(4);
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  while (text.size() > 1 && text.back() == '/' && !(text.size() >= 2 && text[text.size() - 2] == ':')) text.pop_back();
  if (!is_attribution_path(text)) return std::nullopt;
  return text;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

std::optional<std::string> canonical_home() {
  std::optional<fs::path> home = platform::home_folder();
  if (!home) home = platform::user_database_home();
  if (!home) return std::nullopt;
  return canonical_text(home->string());
}

enum class Claim : uint8_t { claimed, ambiguous, none };
struct SuggestedClaim {
  Claim kind = Claim::none;
  ClaimedFolder claim;
};

SuggestedClaim classify_suggested_folder(const Snapshot& snapshot, const std::vector<GroupRepository>& repositories,
                                         const std::string& folder) {
  if (resolve_group_for_folder(snapshot, folder) != nullptr || contains_group_folder(snapshot, folder)) return {};
  std::optional<GitLocation> git = resolve_git_dir(folder);
  if (!git) return {};
  std::optional<std::string> home = canonical_home();
  if (!home) return {};

  json::Value::Items projects;
  for (const Project& g : snapshot.projects) {
    json::Value::Items entries;
    for (const std::string& f : g.folders) {
      std::optional<std::string> path = attribution_path_text(f);
      if (!path) continue;
      auto repo = std::find_if(repositories.begin(), repositories.end(), [&](const GroupRepository& r) {
        return r.pool == g.pool && paths_equal(r.git.work_folder.string(), f);
      });
      if (repo != repositories.end()) {
        entries.push_back(json::Value::object(
            {{"path", json::Value::string(*path)},
             {"commonDir", text_or_null(attribution_path_text(repo->git.common_dir.string()))},
             {"origin", text_or_null(repo->git.origin_url)},
             {"toplevel", json::Value::string(*path)}}));
      } else {
        entries.push_back(json::Value::object(
            {{"path", json::Value::string(*path)}, {"commonDir", json::Value::null()}, {"origin", json::Value::null()}}));
      }
    }
    json::Value::Items sources;
    for (const std::string& s : g.sources) sources.push_back(json::Value::string(s));
    projects.push_back(json::Value::object({{"id", json::Value::string(g.pool)},
                                            {"folders", json::Value::array(std::move(entries))},
                                            {"sources", json::Value::array(std::move(sources))}}));
  }
  std::vector<std::string> temp_roots;
  // The home-relative scratch roots lie under the canonical home found above.
  const platform::EnvLookup with_home = [&](const char* name) -> std::optional<std::string> {
    return std::string_view(name) == "HOME" ? home : platform::process_env(name);
  };
  for (const std::string& root : scratch_roots(with_home)) {
    std::optional<std::string> canonical = canonical_text(root);
    if (!canonical) continue;
    if (std::optional<std::string> text = attribution_path_text(*canonical)) temp_roots.push_back(*text);
  }
  std::sort(temp_roots.begin(), temp_roots.end());
  json::Value::Items roots;
  for (const std::string& r : temp_roots) roots.push_back(json::Value::string(r));

  const std::string common = git->common_dir.string();
  std::string main_checkout = folder;
  if (!git->dot_git_is_folder) {
    main_checkout = git->common_dir.filename() == ".git" ? git->common_dir.parent_path().string() : common;
  }
  std::optional<std::string> folder_text = attribution_path_text(folder);
  std::optional<std::string> home_text = attribution_path_text(*home);
  std::optional<std::string> common_text = attribution_path_text(common);
  std::optional<std::string> main_text = attribution_path_text(main_checkout);
  if (!folder_text || !home_text || !common_text || !main_text) return {};
  const json::Value document = json::Value::object(
      {{"projects", json::Value::array(std::move(projects))},
       {"folder", json::Value::string(*folder_text)},
       {"home", json::Value::string(*home_text)},
       {"tempRoots", json::Value::array(std::move(roots))},
       {"git", json::Value::object({{"toplevel", json::Value::string(*folder_text)},
                                    {"commonDir", json::Value::string(*common_text)},
                                    {"mainCheckout", json::Value::string(*main_text)},
                                    {"origin", text_or_null(git->origin_url)}})}});

  const Attribution decided = attribute_folder(document);
  const json::Value* outcome = decided.decision.find("outcome");
  if (outcome == nullptr || !outcome->is_string()) return {};
  if (outcome->as_string() == "ambiguous") return {Claim::ambiguous, {}};
  if (outcome->as_string() != "attached") return {};
  const std::string project = decided.decision.find("project")->as_string();
  const std::string rule = decided.decision.find("rule")->as_string();
  const std::string identity = git->remote ? *git->remote : utf8_lossy(common);
  ClaimedFolder claim{folder, project, identity, SuggestionReason::same_repository};
  if (rule == "worktree") {
    claim.reason = SuggestionReason::worktree;
  } else if (rule == "owner") {
    claim.reason = SuggestionReason::ecosystem;
    claim.repository = git->remote ? git->remote->substr(0, git->remote->rfind('/')) : std::string();
  } else if (rule != "repository") {
    return {};
  }
  return {Claim::claimed, std::move(claim)};
}

struct RepositoriesCache {
  Mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> key GUARDED_BY(mutex);
  std::vector<GroupRepository> list GUARDED_BY(mutex);
  std::optional<std::chrono::steady_clock::time_point> built_at GUARDED_BY(mutex);
};
RepositoriesCache& repositories_cache() {
  static RepositoriesCache cache;
  return cache;
}

}  // namespace

std::string_view suggestion_outcome_word(SuggestionOutcome outcome) { return kOutcomes[static_cast<size_t>(outcome)].word; }
std::string_view suggestion_outcome_sentence(SuggestionOutcome outcome) {
  return kOutcomes[static_cast<size_t>(outcome)].sentence;
}
SuggestionOutcome outcome_of(SuggestionDecision decision) {
  switch (decision) {
    case SuggestionDecision::suggested: return SuggestionOutcome::suggested;
    case SuggestionDecision::waiting: return SuggestionOutcome::waiting;
    case SuggestionDecision::declined: return SuggestionOutcome::declined;
    case SuggestionDecision::full: return SuggestionOutcome::full;
  }
  return SuggestionOutcome::full;
}

std::vector<GroupRepository> collect_group_repositories(const Snapshot& snapshot) {
  std::vector<GroupRepository> list;
  for (const Project& g : snapshot.projects) {
    if (g.tokens) continue;
    for (const std::string& f : g.folders) {
      if (std::optional<GitLocation> git = resolve_git_dir(f)) list.push_back({g.pool, f, std::move(*git)});
    }
  }
  return list;
}

std::vector<GroupRepository> cached_group_repositories(const Snapshot& snapshot) {
  std::vector<std::pair<std::string, std::vector<std::string>>> key;
  for (const Project& g : snapshot.projects) key.emplace_back(g.pool, g.folders);
  RepositoriesCache& cache = repositories_cache();
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(cache.mutex);
    if (cache.built_at && cache.key == key && now - *cache.built_at < kCacheFor) return cache.list;
  }
  std::vector<GroupRepository> built = collect_group_repositories(snapshot);
  MutexLock lock(cache.mutex);
  cache.key = std::move(key);
  cache.list = built;
  cache.built_at = now;
  return built;
}

FolderClassification classify_folder(const Snapshot& snapshot, const std::vector<GroupRepository>& repositories,
                                     const std::string& asked) {
  FolderClassification result;
  std::optional<std::string> folder = canonical_text(asked);
  if (!folder || !is_valid_utf8(*folder) || folder->size() > kCanonicalLimit) return result;
  if (resolve_group_for_folder(snapshot, *folder) != nullptr) {
    result.outcome = SuggestionOutcome::in_project;
    return result;
  }
  if (is_scratch_location(*folder)) return result;
  SuggestedClaim claimed = classify_suggested_folder(snapshot, repositories, *folder);
  if (claimed.kind == Claim::claimed) {
    result.outcome = SuggestionOutcome::suggested;
    result.claim = std::move(claimed.claim);
    return result;
  }
  if (std::optional<GitLocation> git = resolve_git_dir(*folder)) result.settled_for_good = git->remote.has_value();
  return result;
}

Result<SuggestionOutcome> classify_enclosing_repository(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                                        const std::vector<GroupRepository>& repositories,
                                                        const std::string& asked) {
  std::optional<std::string> folder = canonical_text(asked);
  if (!folder) return SuggestionOutcome::not_ours;
  if (resolve_group_for_folder(snapshot, *folder) != nullptr) return SuggestionOutcome::in_project;
  if (is_scratch_location(*folder)) return SuggestionOutcome::not_ours;
  // The hidden-folder check looks at HOME, else USERPROFILE; both are stop folders of the walk.
  std::vector<std::string> stops;
  bool home_checked = false;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> value = platform::process_env(name);
    if (!value || value->empty()) continue;
    std::optional<std::string> canonical = canonical_text(*value);
    if (!home_checked) {
      home_checked = true;
      if (is_hidden_home_folder(*folder, *value)) return SuggestionOutcome::not_ours;
      if (canonical && is_hidden_home_folder(*folder, *canonical)) return SuggestionOutcome::not_ours;
    }
    stops.push_back(*value);
    if (canonical) stops.push_back(*canonical);
  }
  auto is_stop = [&](const fs::path& p) {
    return std::any_of(stops.begin(), stops.end(), [&](const std::string& s) { return paths_equal(p.string(), s); });
  };
  std::optional<fs::path> root;
  fs::path at = *folder;
  for (size_t looked = 0; looked < kWalkLimit && !root; ++looked) {
    if (at == at.parent_path() || is_stop(at)) return SuggestionOutcome::not_ours;
    if (platform::link_status((at / ".git").string()).ok()) {
      if (is_stop(at.parent_path()) && at != fs::path(*folder)) return SuggestionOutcome::not_ours;
      root = at;
      break;
    }
    at = at.parent_path();
  }
  if (!root) return SuggestionOutcome::not_ours;
  std::optional<std::string> canonical_root = canonical_text(root->string());
  if (!canonical_root || !is_valid_utf8(*canonical_root) || canonical_root->size() > kCanonicalLimit) {
    return SuggestionOutcome::not_ours;
  }
  if (contains_group_folder(snapshot, *canonical_root) || !resolve_git_dir(*canonical_root)) {
    return SuggestionOutcome::not_ours;
  }
  if (classify_suggested_folder(snapshot, repositories, *canonical_root).kind != Claim::none) {
    return SuggestionOutcome::not_ours;
  }
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> list, read_project_suggestions(data_dir));
  const Suggestion* record = find_suggestion(list, *canonical_root);
  if (record == nullptr || record->state == SuggestionState::gone) return SuggestionOutcome::unassigned;
  return record->state == SuggestionState::pending ? SuggestionOutcome::waiting : SuggestionOutcome::declined;
}

}  // namespace lanternwick
