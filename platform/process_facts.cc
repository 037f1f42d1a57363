#include "platform/process_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process_table.h"

namespace lanternwick::platform {
namespace {

// An environment is bounded by the system's argument limit; this cap only guards memory.
constexpr size_t kEnvironmentCap = 64u << 20;

// A program path longer than the system's path limit names no program.
constexpr size_t kExecPathCap = 4096;

// True when /proc says the process has ended and waits only to be reaped. Signal 0 still reaches
// such a process, but nothing of it runs any more.
bool is_zombie(int32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  // "pid (command) S ...": the command may itself hold ")", so the state follows the last one.
  std::string_view stat(buffer, static_cast<size_t>(got));
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string_view::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
}

}  // namespace

int32_t current_process_id() { return static_cast<int32_t>(::getpid()); }

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

uint32_t effective_user_id() { return static_cast<uint32_t>(::geteuid()); }

uint32_t real_user_id() { return static_cast<uint32_t>(::getuid()); }

ProbeOutcome probe_process(int32_t pid) {
  const ProbeOutcome signalled = signal_probe(pid);
  return signalled == ProbeOutcome::exists && is_zombie(pid) ? ProbeOutcome::absent : signalled;
}

ProbeOutcome signal_probe(int32_t pid) {
  if (pid <= 0) return ProbeOutcome::absent;
  if (::kill(pid, 0) == 0) return ProbeOutcome::exists;
  return errno == ESRCH ? ProbeOutcome::absent : ProbeOutcome::denied;
}

bool send_stop_signal(int32_t pid, StopSignal signal) {
  if (pid < 1) return false;
  return ::kill(pid, signal == StopSignal::kill ? SIGKILL : SIGTERM) == 0;
}

std::optional<std::vector<std::string>> process_environment(uint32_t pid) {
  const std::optional<std::string> read = read_process_file(pid, "environ", kEnvironmentCap);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    entries.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> own_process_command_lines(size_t max_processes, size_t max_bytes) {
  std::vector<std::string> lines;
  const uid_t self = ::geteuid();
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  size_t listed = 0;
  for (; !ec && entries != std::filesystem::directory_iterator() && listed < max_processes; entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat facts {};
    if (::stat(entries->path().c_str(), &facts) != 0 || facts.st_uid != self) continue;
    ++listed;
    const std::string path = entries->path().string() + "/cmdline";
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) continue;
    std::string bytes(max_bytes, '\0');
    size_t filled = 0;
    bool failed = false;
    while (filled < max_bytes) {
      ssize_t got = ::read(fd, bytes.data() + filled, max_bytes - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
    ::close(fd);
    if (failed || filled == 0) continue;
    bytes.resize(filled);
    std::replace(bytes.begin(), bytes.end(), '\0', ' ');
    lines.push_back(std::move(bytes));
  }
  return lines;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> process_executable(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || exe.empty()) return std::nullopt;
  // A program file removed or replaced since the process started (by an update, say) reads as its
  // path followed by " (deleted)"; the process still runs the program it started from that path.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = exe.string();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted) &&
      !std::filesystem::exists(std::filesystem::symlink_status(exe, error))) {
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return exe;
}

std::optional<std::filesystem::path> process_exec_path(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::optional<std::string> area = read_process_file(pid, "cmdline", kExecPathCap);
  if (!area) return std::nullopt;
  const size_t end = area->find('\0');
  if (end == std::string::npos || end == 0) return std::nullopt;
  return std::filesystem::path(area->substr(0, end));
}

std::optional<std::vector<uint32_t>> listed_process_ids() {
  std::vector<uint32_t> pids;
  std::error_code error;
  std::filesystem::directory_iterator it("/proc", error);
  if (error) return std::nullopt;
  for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long long number = std::stoull(name);
    if (number > 0 && number <= 0xffffffffULL) pids.push_back(static_cast<uint32_t>(number));
  }
  return pids;
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid == 0 || !std::getline(stat, line)) return std::nullopt;
  const std::optional<ProcessStat> fields = parse_process_stat(line);
  const auto boot = system_boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!fields || !boot || ticks <= 0) return std::nullopt;
  return start_time_us(*fields, *boot, ticks);
}

std::optional<uint64_t> process_start_ticks(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::optional<std::string> line = read_process_file(pid, "stat", kProcessStatCap);
  const std::optional<ProcessStat> fields = line ? parse_process_stat(*line) : std::nullopt;
  if (!fields) return std::nullopt;
  return fields->start_ticks;
}

std::optional<int64_t> process_elapsed_seconds(uint32_t pid) {
  const std::optional<uint64_t> start = process_start_ticks(pid);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  timespec since_boot{};
  if (!start || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  const uint64_t started_ms = *start / static_cast<uint64_t>(ticks) * 1000 +
                              *start % static_cast<uint64_t>(ticks) * 1000 / static_cast<uint64_t>(ticks);
  const uint64_t now_ms =
      static_cast<uint64_t>(since_boot.tv_sec) * 1000 + static_cast<uint64_t>(since_boot.tv_nsec) / 1'000'000;
  return now_ms > started_ms ? static_cast<int64_t>((now_ms - started_ms) / 1000) : 0;
}

std::optional<uint32_t> process_effective_user(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::optional<std::string> status = read_process_file(pid, "status", 64u << 10);
  if (!status) return std::nullopt;
  size_t line = 0;
  while (line < status->size()) {
    size_t end = status->find('\n', line);
    if (end == std::string::npos) end = status->size();
    std::string_view text(status->data() + line, end - line);
    if (text.starts_with("Uid:")) {
      // "Uid:" then the real, effective, saved and file-system ids, separated by blanks.
      text.remove_prefix(4);
      for (int field = 0; field < 2; ++field) {
        const size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        text.remove_prefix(start);
        const size_t stop = std::min(text.find_first_of(" \t"), text.size());
        if (field == 1) {
          uint32_t id = 0;
          auto [ptr, error] = std::from_chars(text.data(), text.data() + stop, id);
          if (error != std::errc() || ptr != text.data() + stop) return std::nullopt;
          return id;
        }
        text.remove_prefix(stop);
      }
    }
    line = end + 1;
  }
  return std::nullopt;
}

size_t usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace lanternwick::platform
