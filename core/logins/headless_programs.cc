#include "core/logins/headless_programs.h"

#include <map>
#include <system_error>
#include <thread>

#include "base/guarded.h"
#include "core/files/private_storage.h"
#include "core/logins/sign_in_folders.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "platform/thread_name.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

struct Entry {
  UniqueFd input;  // closed once the code path or a stop gave it up
  int32_t pid = -1;
};

using Table = std::map<std::string, Entry>;

// Never destroyed: a watcher may still end while the process exits.
Guarded<Table>& table() {
  static Guarded<Table>* const processes = new Guarded<Table>();
  return *processes;
}

std::string key_of(const fs::path& folder) { return folder.lexically_normal().string(); }

void watch_headless_sign_in(fs::path folder, int32_t pid) {
  platform::name_this_thread("lanternwick-headless-login");
  const std::optional<int> status = platform::wait_child_ended(pid);
  // A folder removed meanwhile (a cancelled sign-in) is not made again.
  if (status && *status == 0 && platform::link_status(folder.string()).ok()) {
    (void)write_private_file((folder / ".completed").string(), "complete");
  }
  table().with([&](Table& processes) {
    processes.erase(key_of(folder));
    (void)platform::reap_child(pid, true);
  });
}

}  // namespace

Status start_headless_program(const HeadlessProgram& program) {
  platform::ChildSpawn spawn;
  spawn.argv = program.argv;
  spawn.env = program.env;
  spawn.folder = program.folder.string();
  spawn.stdin_pipe = true;
  spawn.stdout_fd = program.log_fd;
  spawn.stderr_fd = program.log_fd;
  spawn.own_group = true;
  auto child = platform::spawn_child(spawn);
  if (!child.ok()) return Error{login_message::kCouldNotStart};
  const int32_t pid = child->pid;
  table().with([&](Table& processes) { processes[key_of(program.folder)] = Entry{std::move(child->stdin_writer), pid}; });
  try {
    std::thread(watch_headless_sign_in, program.folder, pid).detach();
  } catch (const std::system_error&) {
    // Nobody could wait for the program: it is ended and reaped here instead of left running.
    table().with([&](Table& processes) { processes.erase(key_of(program.folder)); });
    (void)platform::signal_group(pid, platform::ProcessSignal::kill);
    (void)platform::reap_child(pid, true);
    return Error{login_message::kCouldNotStart};
  }
  return {};
}

bool headless_process_running(const fs::path& folder) {
  return table().with([&](const Table& processes) { return processes.count(key_of(folder)) > 0; });
}

bool write_headless_code(const fs::path& folder, const std::string& code) {
  return table().with([&](Table& processes) {
    auto found = processes.find(key_of(folder));
    if (found == processes.end() || !found->second.input.valid()) return false;
    return platform::write_all(found->second.input.get(), code + "\n").ok();
  });
}

bool stop_headless_program(const fs::path& folder, std::chrono::milliseconds grace) {
  const bool had = table().with([&](Table& processes) {
    auto found = processes.find(key_of(folder));
    if (found == processes.end()) return false;
    found->second.input.reset();
    (void)platform::signal_group(found->second.pid, platform::ProcessSignal::terminate);
    return true;
  });
  if (!had) return false;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (headless_process_running(folder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  table().with([&](Table& processes) {
    auto found = processes.find(key_of(folder));
    if (found != processes.end()) (void)platform::signal_group(found->second.pid, platform::ProcessSignal::kill);
  });
  return true;
}

}  // namespace lanternwick
