#include "platform/process_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

namespace lanternwick::platform {
namespace {

// Commands longer than this are cut: the table's users look for words near the start.
constexpr size_t kCommandCap = 64u << 10;

template <class T>
bool parse_number(std::string_view word, T& out) {
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
  return error == std::errc() && end == word.data() + word.size();
}

// NULs and runs of whitespace become one space; no blank at either end.
std::string command_text(std::string_view raw) {
  std::string text;
  bool gap = false;
  for (char c : raw) {
    const bool blank = c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (blank) {
      gap = !text.empty();
      continue;
    }
    if (gap) text += ' ';
    gap = false;
    text += c;
  }
  return text;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcessStat stat;
  std::string_view rest = text.substr(close + 1);
  uint64_t utime = 0;
  uint64_t stime = 0;
  // Field 3 is the state; 4 the parent, 14 and 15 user and system time, 22 the start.
  int index = 3;
  while (index <= 22) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    bool ok = true;
    if (index == 4) ok = parse_number(word, stat.parent);
    if (index == 14) ok = parse_number(word, utime);
    if (index == 15) ok = parse_number(word, stime);
    if (index == 22) ok = parse_number(word, stat.start_ticks);
    if (!ok) return std::nullopt;
    ++index;
  }
  stat.cpu_ticks = utime + stime;
  return stat;
}

std::optional<std::string> read_process_file(uint32_t pid, std::string_view name, size_t cap) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  bool failed = false;
  while (bytes.size() < cap) {
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, cap - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return bytes;
}

std::string process_command(uint32_t pid) {
  std::optional<std::string> raw = read_process_file(pid, "cmdline", kCommandCap);
  return raw ? command_text(*raw) : std::string();
}

std::optional<std::string> process_working_folder(uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  // A folder removed while the process runs in it reads as its path followed by " (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    struct stat facts {};
    if (::lstat(target.c_str(), &facts) != 0 && errno == ENOENT) target.resize(target.size() - kDeleted.size());
  }
  return target;
}

std::optional<long> clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return ticks;
}

uint64_t start_time_us(const ProcessStat& stat, int64_t boot_secs, long ticks_per_second) {
  return static_cast<uint64_t>(boot_secs) * 1'000'000 + stat.start_ticks * 1'000'000 / static_cast<uint64_t>(ticks_per_second);
}

std::optional<std::vector<ProcessEntry>> list_process_entries() {
  const std::optional<int64_t> boot = system_boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<ProcessEntry> table;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    ProcessEntry entry;
    const std::string name = entries->path().filename().string();
    if (!parse_number(std::string_view(name), entry.pid) || entry.pid == 0) continue;
    const std::optional<std::string> stat_text = read_process_file(entry.pid, "stat", kProcessStatCap);
    const std::optional<ProcessStat> stat = stat_text ? parse_process_stat(*stat_text) : std::nullopt;
    if (!stat) continue;  // ended meanwhile
    entry.parent = stat->parent;
    entry.started_us = start_time_us(*stat, *boot, ticks);
    entry.cpu_seconds = static_cast<double>(stat->cpu_ticks) / static_cast<double>(ticks);
    entry.command = process_command(entry.pid);
    table.push_back(std::move(entry));
  }
  return table;
}

std::optional<int64_t> system_boot_time() {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    try {
      const long long value = std::stoll(line.substr(6));
      if (value > 0) return static_cast<int64_t>(value);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace lanternwick::platform
