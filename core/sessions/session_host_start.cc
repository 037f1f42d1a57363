#include "core/sessions/session_host_start.h"

#include <chrono>
#include <thread>

#include "core/sessions/hosted_sessions.h"
#include "platform/child_processes.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

constexpr auto kRound = std::chrono::milliseconds(100);

// Ten seconds of rounds; only a build with the test hooks lets the environment change them.
int start_rounds() {
#ifdef LANTERNWICK_TEST_HOOKS
  auto text = platform::process_env("LANTERNWICK_SESSION_HOST_START_SECONDS");
  if (text && !text->empty() && text->size() <= 3 && text->find_first_not_of("0123456789") == std::string::npos) {
    const int seconds = std::stoi(*text);
    if (seconds > 0) return seconds * 10;
  }
#endif
  return 100;
}

void start_reaper(int32_t pid) {
  std::thread([pid] { (void)platform::reap_child(pid, true); }).detach();
}

}  // namespace

std::vector<std::string> session_host_command(const std::filesystem::path& tool, const std::filesystem::path& data_folder,
                                              const std::string& launch_id, const std::string& program) {
  return {tool.string(), "--data-dir", data_folder.string(), "session-host", "--launch-id", launch_id,
          "--program",   program,      "--rows",             "40",           "--cols",      "120"};
}

Status spawn_session_host(const std::filesystem::path& data_folder, const std::string& launch_id,
                          const std::string& program, const std::filesystem::path& tool) {
  platform::ChildSpawn spawn;
  spawn.argv = session_host_command(tool, data_folder, launch_id, program);
  spawn.new_session = true;
  auto child = platform::spawn_child(spawn);
  if (!child.ok()) return Error{host_start_message::kNotStarted, "not_started"};
  const int32_t pid = child->pid;
  const int rounds = start_rounds();
  for (int round = 0; round < rounds; ++round) {
    if (read_session_record(data_folder, launch_id)) {
      start_reaper(pid);
      return {};
    }
    if (platform::reap_child(pid, false).has_value()) return Error{host_start_message::kStopped, "stopped"};
    std::this_thread::sleep_for(kRound);
  }
  start_reaper(pid);
  return Error{host_start_message::kNoAnswer, "no_answer"};
}

}  // namespace lanternwick
