#include "core/sessions/agent_home_locations.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/data_folder.h"
#include "core/files/folder_paths.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

using NameFilter = std::function<std::optional<std::string>(std::string_view name)>;

// The variable's folder when set, not empty and not this program's own (inside the default data
// folder; without a default data folder nothing counts as inside).
std::optional<fs::path> configured_person_folder(const char* variable, const platform::EnvLookup& env) {
  Result<fs::path> data = default_data_dir(env);
  return config_folder_from_env(variable, env, data.ok() ? std::optional<fs::path>(*data) : std::nullopt);
}

std::optional<fs::path> person_folder(const char* variable, const char* default_name, const platform::EnvLookup& env) {
  if (std::optional<fs::path> configured = configured_person_folder(variable, env)) return configured;
  std::optional<fs::path> home = platform::home_folder(env);
  if (!home) return std::nullopt;
  return *home / default_name;
}

// The real folders of one data sub-folder that the filter takes, as homes of `kind`, sorted by id
// and then path.
void scan_home_folder(const fs::path& folder, const std::string& kind, const NameFilter& filter,
                      std::vector<ClaudeHome>& homes) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_directory(type_error) || it->is_symlink(type_error) || type_error) continue;
    std::optional<std::string> id = filter(utf8_lossy(it->path().filename().native()));
    if (id) found.emplace_back(std::move(*id), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return path_components(a.second.native()) < path_components(b.second.native());
  });
  for (auto& [id, path] : found) homes.push_back(ClaudeHome{path.string(), std::move(id), kind});
}

}  // namespace

std::optional<fs::path> person_claude_home(const platform::EnvLookup& env) {
  return person_folder("CLAUDE_CONFIG_DIR", ".claude", env);
}

std::optional<fs::path> person_codex_home(const platform::EnvLookup& env) {
  return person_folder("CODEX_HOME", ".codex", env);
}

std::optional<fs::path> person_codex_home_env(const platform::EnvLookup& env) {
  return configured_person_folder("CODEX_HOME", env);
}

std::optional<fs::path> person_claude_config_dir(const platform::EnvLookup& env) {
  return configured_person_folder("CLAUDE_CONFIG_DIR", env);
}

std::optional<ClaudeHome> person_claude_sign_in_home(std::string_view data_dir, const platform::EnvLookup& env) {
  if (own_sign_in_off(data_dir)) return std::nullopt;
  std::optional<std::string> configured = env("CLAUDE_CONFIG_DIR");
  if (configured && !configured->empty()) return ClaudeHome{*configured, std::nullopt, "ordinary"};
  std::optional<fs::path> home = person_claude_home(env);
  if (!home) return std::nullopt;
  return ClaudeHome{home->string(), std::nullopt, "ordinary"};
}

std::optional<std::string> claude_prefixed_id(std::string_view folder_name) {
  constexpr std::string_view kPrefix = "claude-";
  if (!folder_name.starts_with(kPrefix)) return std::nullopt;
  return std::string(folder_name.substr(kPrefix.size()));
}

std::vector<ClaudeHome> list_claude_homes(std::string_view data_dir, const std::optional<ClaudeHome>& person,
                                          const std::optional<std::vector<std::string>>& account_ids) {
  std::vector<ClaudeHome> homes;
  if (person) homes.push_back(*person);
  const fs::path data(data_dir);
  scan_home_folder(
      data / "homes", "account",
      [&](std::string_view name) -> std::optional<std::string> {
        if (account_ids && std::find(account_ids->begin(), account_ids->end(), name) == account_ids->end()) {
          return std::nullopt;
        }
        return std::string(name);
      },
      homes);
  scan_home_folder(data / "runtimes", "group", claude_prefixed_id, homes);
  scan_home_folder(data / "shell", "shell", claude_prefixed_id, homes);
  return homes;
}

}  // namespace lanternwick
