#include "core/sessions/agent_config_folders.h"

#include <optional>
#include <string>
#include <system_error>

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// The full paths of the entries of `folder`, in file-system order.
void append_entries(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    out.push_back(it->path());
  }
}

// "~/.claude", then the entries of "homes" and of "runtimes".
std::vector<fs::path> projects_parents(const fs::path& data_folder, const platform::EnvLookup& env) {
  std::vector<fs::path> folders;
  if (std::optional<fs::path> home = platform::home_folder(env)) folders.push_back(*home / ".claude");
  append_entries(data_folder / "homes", folders);
  append_entries(data_folder / "runtimes", folders);
  return folders;
}

}  // namespace

std::vector<fs::path> agent_status_folders(const fs::path& data_folder, const platform::EnvLookup& env) {
  std::vector<fs::path> folders = projects_parents(data_folder, env);
  append_entries(data_folder / "shell", folders);
  return folders;
}

std::vector<fs::path> agent_projects_folders(const fs::path& data_folder, const platform::EnvLookup& env) {
  std::vector<fs::path> folders = projects_parents(data_folder, env);
  for (fs::path& folder : folders) folder /= "projects";
  return folders;
}

std::vector<fs::path> activity_config_folders(const fs::path& data_folder, const platform::EnvLookup& env) {
  std::vector<fs::path> folders = agent_status_folders(data_folder, env);
  if (std::optional<std::string> configured = env("CLAUDE_CONFIG_DIR"); configured && !configured->empty()) {
    folders.emplace_back(*configured);
  }
  return folders;
}

}  // namespace lanternwick
