#include "core/programs/program_lookup.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// The tool folders below HOME tried after PATH; the two fixed system folders sit between them.
constexpr const char* kHomeFoldersBefore[] = {".local/bin", ".cargo/bin", ".bun/bin", ".npm-global/bin"};
constexpr const char* kHomeFoldersAfter[] = {".opencode/bin", ".kimi-code/bin", ".hermes/bin",
                                             ".deno/bin",     "Library/pnpm",   ".yarn/bin"};

constexpr const char* kToolName = "lanternwick";

std::vector<std::string> split_path_variable(const std::string& value) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (true) {
    size_t colon = value.find(':', start);
    entries.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return entries;
    start = colon + 1;
  }
}

std::vector<std::string> search_folders(const platform::EnvLookup& env) {
  std::vector<std::string> folders;
  if (std::optional<std::string> path = env("PATH")) folders = split_path_variable(*path);
  // An empty HOME would make these folders relative to the current folder: it counts as unset.
  std::optional<std::string> home = env("HOME");
  auto add_home = [&](const char* relative) {
    if (home && !home->empty()) folders.push_back(join_path(*home, relative));
  };
  for (const char* relative : kHomeFoldersBefore) add_home(relative);
  for (const char* fixed : kSystemProgramFolders) folders.emplace_back(fixed);
  for (const char* relative : kHomeFoldersAfter) add_home(relative);
  return folders;
}

bool is_regular_file(const std::string& path) {
  platform::OsResult<platform::FileStatus> st = platform::file_status(path);
  return st.ok() && st->is_regular();
}

std::optional<fs::path> canonical(const std::string& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, const platform::EnvLookup& env) {
  for (const std::string& folder : search_folders(env)) {
    // An empty or relative entry would be looked up under the current folder, which a launch
    // must never search: only absolute folders count.
    if (folder.empty() || folder.front() != '/') continue;
    // The permission bits are not looked at: a regular file without an execute bit is found.
    std::string candidate = join_path(folder, name);
    if (!is_regular_file(candidate)) continue;
    return canonical(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> locate_cli_binary(const platform::EnvLookup& env, std::optional<fs::path> running) {
  if (!running) return std::nullopt;
  std::optional<fs::path> self = canonical(running->string());
  if (!self) return std::nullopt;
  if (self->filename() == kToolName) return self;

  std::vector<std::string> candidates;
  if (std::optional<std::string> folder = path_parent(self->string())) {
    std::string beside = join_path(*folder, kToolName);
    if (!in_transient_location(beside, env)) candidates.push_back(beside);
  }
  if (std::optional<std::string> path = env("PATH")) {
    for (const std::string& entry : split_path_variable(*path)) candidates.push_back(join_path(entry, kToolName));
  }
  if (std::optional<std::string> home = env("HOME")) {
    candidates.push_back(join_path(join_path(*home, ".local/bin"), kToolName));
  }
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || candidate.front() != '/' || !is_regular_file(candidate)) continue;
    if (std::optional<fs::path> found = canonical(candidate)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_app_cli(const std::optional<fs::path>& running, const platform::EnvLookup& env) {
  if (!running) return std::nullopt;
  const std::optional<fs::path> self = canonical(running->string());
  if (!self) return std::nullopt;
  const std::optional<std::string> folder = path_parent(self->string());
  if (!folder) return std::nullopt;
  const std::string beside = join_path(*folder, kToolName);
  if (!is_regular_file(beside) || in_transient_location(beside, env)) return std::nullopt;
  std::error_code ec;
  if (fs::equivalent(beside, *self, ec) || ec) return std::nullopt;
  return fs::path(beside);
}

bool in_transient_location(std::string_view path, const platform::EnvLookup& env) {
  for (const std::string& component : path_components(path)) {
    if (component == "AppTranslocation") return true;
  }
  std::optional<std::string> appdir = env("APPDIR");
  if (!appdir || appdir->empty()) return false;
  return path_lies_under(path, *appdir);
}

std::optional<json::Value> read_cli_answer(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  Result<json::Value> parsed = json::read_strict(trim_unicode_white_space(line));
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value* ok = parsed->find("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return std::nullopt;
  const json::Value* data = parsed->find("data");
  return data ? *data : json::Value::null();
}

}  // namespace lanternwick
