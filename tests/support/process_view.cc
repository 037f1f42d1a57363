#include "tests/support/process_view.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process_facts.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

namespace fs = std::filesystem;

std::map<int, std::string> open_descriptors(int pid) {
  std::map<int, std::string> held;
  std::error_code ec;
  for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && entry != end;
       entry.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry->path(), link_ec);
    if (link_ec) continue;  // closed since the folder was read
    held[std::stoi(entry->path().filename().string())] = target.string();
  }
  return held;
}

std::string process_command(int pid) {
  std::string text = TempDir::read(fs::path("/proc") / std::to_string(pid) / "cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

bool wait_until_running(int pid, const std::string& program) {
  const auto running = [&] {
    const std::optional<fs::path> exe = platform::process_executable(static_cast<uint32_t>(pid));
    if (!exe || exe->filename() != program) return false;
    const std::optional<std::vector<std::string>> environment =
        platform::process_environment(static_cast<uint32_t>(pid));
    return environment && !environment->empty();
  };
  while (!running()) {
    if (platform::probe_process(pid) == platform::ProbeOutcome::absent) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::map<int, std::string> running_children() {
  std::map<int, std::string> children;
  std::error_code ec;
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid …": the name may hold spaces and parentheses, so it ends at the last ')'.
    const std::string stat = TempDir::read(entry->path() / "stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    if (std::atoi(stat.c_str() + close + 4) != getpid()) continue;
    children[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
  }
  return children;
}

namespace {

std::vector<int> processes_naming(const std::string& folder) {
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == getpid()) continue;
    if (process_command(pid).find(folder) != std::string::npos) found.push_back(pid);
  }
  return found;
}

}  // namespace

void end_processes_naming(const std::string& folder) {
  if (folder.empty()) return;
  std::vector<int> left = processes_naming(folder);
  if (left.empty()) return;
  for (int pid : left) kill(pid, SIGTERM);
  for (int round = 0; round < 50 && !left.empty(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processes_naming(folder);
  }
  for (int pid : left) kill(pid, SIGKILL);
}

}  // namespace lanternwick::testing
