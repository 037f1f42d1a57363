#include "core/files/launch_files.h"

#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

struct LaunchFileName {
  const char* name;
  bool executable;
};

constexpr const char* kLaunchFolders[] = {"runtimes", "homes", "shell"};
constexpr LaunchFileName kLaunchFileNames[] = {
    {"launch.command", true},
    {"launch.ps1", true},
    {"config.toml", false},
    {"lanternwick-route.json", false},
};

bool is_real_directory(const fs::path& path) {
  auto status = platform::link_status(path.string());
  return status.ok() && status->is_directory();
}

std::string proxy_address_text(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

bool repoint_file(const std::string& path, bool executable, const std::string& old_address,
                  const std::string& new_address, const std::vector<std::pair<std::string, std::string>>& replacements) {
  // Opened without the mode repair of an ordinary private read: an executable that is not ours to
  // rewrite keeps its mode.
  auto opened = open_private_regular(path);
  if (!opened) return false;
  auto text = read_private_fd(std::move(opened->fd), kLaunchFileLimit);
  if (!text || !is_valid_utf8(*text) || text->find(old_address) == std::string::npos) return false;
  std::string changed = replace_all_text(*text, old_address, new_address);
  for (const auto& [from, to] : replacements) changed = replace_all_text(changed, from, to);
  return (executable ? write_private_script(path, changed) : write_private_file(path, changed)).ok();
}

}  // namespace

size_t repoint_launch_files(const fs::path& data_folder, uint16_t old_port, uint16_t new_port,
                            const std::vector<std::pair<std::string, std::string>>& replacements) {
  const std::string old_address = proxy_address_text(old_port);
  const std::string new_address = proxy_address_text(new_port);
  size_t repointed = 0;
  for (const char* folder_name : kLaunchFolders) {
    const fs::path folder = data_folder / folder_name;
    if (!is_real_directory(folder)) continue;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) continue;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      if (!is_real_directory(entry)) continue;
      for (const auto& file : kLaunchFileNames) {
        if (repoint_file((entry / file.name).string(), file.executable, old_address, new_address, replacements)) {
          ++repointed;
        }
      }
    }
  }
  return repointed;
}

}  // namespace lanternwick
