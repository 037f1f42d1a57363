#include "core/sessions/launch_environment.h"

#include <algorithm>

#include "base/path_components.h"
#include "base/text.h"
#include "core/programs/program_lookup.h"

namespace lanternwick {
namespace {

// The program's folder: the path without its last component; empty for a bare name.
std::string program_folder(std::string_view program) {
  const size_t slash = program.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(program.substr(0, slash));
}

}  // namespace

bool is_scrubbed_launch_variable(std::string_view name) {
  return std::any_of(kLaunchScrubList.begin(), kLaunchScrubList.end(), [&](const char* s) { return name == s; });
}

void LaunchEnvironment::set(std::string name, std::string value) {
  entries_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<std::string> LaunchEnvironment::find(const std::string& name) const {
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

LaunchEnvironment set_launch_env(std::pair<std::string, std::string> first,
                                 std::pair<std::string, std::string> second) {
  LaunchEnvironment env;
  env.set(std::move(first.first), std::move(first.second));
  env.set(std::move(second.first), std::move(second.second));
  return env;
}

std::string render_script_head() {
  std::string head = "#!/bin/sh\nset +x\nunset";
  for (const char* name : kLaunchScrubList) head += std::string(" ") + name;
  head += "\n";
  return head;
}

std::string render_env_exports(const LaunchEnvironment& env) {
  std::string lines;
  for (const auto& [name, value] : env.entries()) lines += "export " + name + "=" + shell_quote(value) + "\n";
  return lines;
}

Result<std::string> join_path_list(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    if (entry.find(':') != std::string::npos) return Error{"A PATH folder holds \":\".", "path_entry_colon"};
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

std::string launch_path_entries(std::string_view program, const std::optional<std::vector<std::string>>& login_path,
                                const platform::EnvLookup& env) {
  std::vector<std::string> candidates;
  candidates.push_back(program_folder(program));
  if (login_path) candidates.insert(candidates.end(), login_path->begin(), login_path->end());
  if (std::optional<std::string> own = env("PATH")) {
    for (std::string& part : split_text(*own, ':')) candidates.push_back(std::move(part));
  }
  if (std::optional<std::string> home = env("HOME"); home && !home->empty()) {
    candidates.push_back(*home + (home->back() == '/' ? "" : "/") + ".local/bin");
  }
  candidates.insert(candidates.end(), std::begin(kSystemProgramFolders), std::end(kSystemProgramFolders));

  std::vector<std::string> kept;
  for (std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    const auto same = [&](const std::string& k) { return paths_equal(k, candidate); };
    if (std::any_of(kept.begin(), kept.end(), same)) continue;
    kept.push_back(std::move(candidate));
  }
  Result<std::string> joined = join_path_list(kept);
  return joined.ok() ? *joined : std::string();
}

std::string render_path_export(std::string_view program, const std::optional<std::vector<std::string>>& login_path,
                               const platform::EnvLookup& env) {
  const std::string folder = program_folder(program);
  std::vector<std::string> rest_parts;
  for (std::string& part : split_text(launch_path_entries(program, login_path, env), ':')) {
    if (part.empty() || (!folder.empty() && paths_equal(part, folder))) continue;
    rest_parts.push_back(std::move(part));
  }
  Result<std::string> joined = join_path_list(rest_parts);
  const std::string rest = joined.ok() ? *joined : std::string();

  std::string line = "export PATH=";
  if (!folder.empty()) {
    line += shell_quote(folder) + "\"${PATH:+:$PATH}\"";
    if (!rest.empty()) line += shell_quote(":" + rest);
  } else if (!rest.empty()) {
    line += "\"${PATH:+$PATH:}\"" + shell_quote(rest);
  } else {
    line += "\"${PATH:-}\"";
  }
  return line + "\n";
}

}  // namespace lanternwick
