#include "core/sessions/dispatched_session.h"

#include "core/files/private_storage.h"
#include "platform/child_processes.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The value of `name` in "NAME=value" entries; the last one wins, as in a shell.
platform::EnvLookup lookup_in(const std::vector<std::string>& entries) {
  return [&entries](const char* name) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const std::string& entry : entries) {
      if (variable_name(entry) == name && entry.size() > std::string_view(name).size()) {
        found = entry.substr(std::string_view(name).size() + 1);
      }
    }
    return found;
  };
}

std::vector<std::string> session_environment(const DispatchedStart& start, const std::vector<std::string>& app_env) {
  std::vector<std::string> env;
  for (const std::string& entry : app_env) {
    const std::string name = variable_name(entry);
    if (!is_scrubbed_launch_variable(name) && !start.env.find(name) && name != "PATH") env.push_back(entry);
  }
  for (const auto& [name, value] : start.env.entries()) {
    if (name != "PATH") env.push_back(name + "=" + value);
  }
  env.push_back("PATH=" + launch_path_entries(start.program, start.login_path, lookup_in(app_env)));
  return env;
}

}  // namespace

Result<DispatchedSession> start_dispatched_session(const DispatchedStart& start,
                                                   const std::vector<std::string>& app_env) {
  const fs::path launches = start.data_folder / "launches";
  const fs::path logs = launches / "logs";
  LW_RETURN_IF_ERROR(ensure_private_dir(launches.string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(logs.string()));
  Result<UniqueFd> log = open_private_new((logs / (start.launch_id + ".log")).string());
  if (!log.ok()) return Error{dispatch_message::kNotStarted};

  platform::ChildSpawn spawn;
  spawn.argv.push_back(start.program);
  spawn.argv.insert(spawn.argv.end(), start.args.begin(), start.args.end());
  spawn.env = session_environment(start, app_env);
  spawn.folder = start.work_folder.string();
  spawn.stdout_fd = log->get();
  spawn.stderr_fd = log->get();
  spawn.own_group = true;
  platform::OsResult<platform::SpawnedChild> child = platform::spawn_child(spawn);
  if (!child.ok()) return Error{dispatch_message::kNotStarted};

  if (Status written = write_session_pid(start.launch_folder, child->pid); !written.ok()) {
    // Nothing may run without its pid on record: not the program, nor what it started already.
    (void)platform::signal_group(child->pid, platform::ProcessSignal::kill);
    (void)platform::reap_child(child->pid, true);
    return written.error();
  }
  (void)platform::remove_file((start.launch_folder / ".launch-pending").string());
  return DispatchedSession{child->pid};
}

Status write_session_pid(const fs::path& folder, int32_t pid) {
  return write_private_file((folder / ".session-pid").string(), std::to_string(pid));
}

}  // namespace lanternwick
