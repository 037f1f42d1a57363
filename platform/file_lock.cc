#include "platform/file_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process_table.h"

namespace lanternwick::platform {
namespace {

std::atomic<LockHook> lock_hook{nullptr};

// The table is a line per lock; a machine full of locks still fits well under this.
constexpr size_t kLockTableCap = 4 * 1024 * 1024;

template <class Number>
bool whole_number(std::string_view text, Number& out, int base = 10) {
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, out, base);
  return !text.empty() && ec == std::errc() && stop == end;
}

// "MAJ:MIN:INODE", the first two in hexadecimal.
bool names_file(std::string_view word, const LockedFile& file) {
  const size_t first = word.find(':');
  const size_t second = first == std::string_view::npos ? first : word.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  LockedFile named;
  return whole_number(word.substr(0, first), named.major, 16) &&
         whole_number(word.substr(first + 1, second - first - 1), named.minor, 16) &&
         whole_number(word.substr(second + 1), named.inode) && named.major == file.major &&
         named.minor == file.minor && named.inode == file.inode;
}

}  // namespace

std::vector<uint32_t> lock_holders_in_table(std::string_view table, const LockedFile& file) {
  std::vector<uint32_t> holders;
  for (std::string_view line : text_lines(table)) {
    const std::vector<std::string_view> words = split_unicode_white_space(line);
    // "N:", the kind, two words of the lock's state, the id, the file, its range.
    if (words.size() < 6 || words[0].size() < 2 || words[0].back() != ':' || words[1] == "->") continue;
    uint32_t pid = 0;
    if (!names_file(words[5], file) || !whole_number(words[4], pid) || pid == 0) continue;
    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  }
  return holders;
}

std::vector<LockHolder> lock_holders(int fd) {
  OsResult<FileStatus> status = descriptor_status(fd);
  if (!status.ok()) return {};
  const LockedFile file{major(status->device), minor(status->device), status->inode};
  OsResult<UniqueFd> opened = open_file("/proc/locks", OpenOptions{.access = Access::read});
  if (!opened.ok()) return {};
  OsResult<std::string> table = read_up_to(opened->get(), kLockTableCap);
  if (!table.ok()) return {};
  std::vector<LockHolder> holders;
  for (uint32_t pid : lock_holders_in_table(*table, file)) {
    const std::string program = strip_control_chars(read_process_file(pid, "comm", 64).value_or(""));
    holders.push_back({pid, std::string(trim_unicode_white_space(program))});
  }
  return holders;
}

LockOutcome try_lock_exclusive(int fd) {
  if (LockHook hook = lock_hook.load()) return hook(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockOutcome::would_block : LockOutcome::failed;
  }
}

LockOutcome lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return LockOutcome::taken;
    if (errno == EINTR) continue;
    return LockOutcome::failed;
  }
}

LockHook set_lock_hook_for_testing(LockHook hook) { return lock_hook.exchange(hook); }

}  // namespace lanternwick::platform
