#include "core/programs/processes.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <thread>

#include "base/digest.h"
#include "base/utf8.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"
#include "platform/unique_fd.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using platform::ProbeOutcome;

constexpr int kTermProbes = 20;
constexpr auto kProbeInterval = 500ms;
// A command line and an environment are bounded by the system's argument limit; this cap only
// guards memory.
constexpr size_t kProcessWordsCap = 64u << 20;

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::string nfc(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

}  // namespace

bool process_alive(std::optional<uint32_t> pid) {
  if (!pid || *pid == 0 || *pid > INT32_MAX) return true;
  return platform::probe_process(static_cast<int32_t>(*pid)) != ProbeOutcome::absent;
}

void pause_thread(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool stop_process(int32_t pid, std::optional<uint64_t> start_ticks, const Pause& pause) {
  if (pid < 2 || !start_ticks) return false;
  const auto same_process = [&] { return platform::process_start_ticks(static_cast<uint32_t>(pid)) == start_ticks; };
  // The handle is opened before the start time is compared, so it names the process compared.
  std::optional<UniqueFd> handle = platform::open_process_handle(pid);
  if (!same_process()) return true;
  // Without a handle (a kernel without them, a filter that denies the call, no descriptor left)
  // the signal goes by id, sent only right after the start time was found unchanged.
  const auto send = [&](platform::ProcessSignal signal) {
    if (handle) {
      (void)platform::signal_process_handle(*handle, signal);
    } else if (same_process()) {
      (void)platform::signal_process(pid, signal);
    }
  };
  const auto gone = [&] { return platform::probe_process(pid) != ProbeOutcome::exists || !same_process(); };
  send(platform::ProcessSignal::terminate);
  for (int probe = 0; probe < kTermProbes; ++probe) {
    if (gone()) return true;
    pause(kProbeInterval);
  }
  send(platform::ProcessSignal::kill);
  pause(kProbeInterval);
  return gone();
}

bool has_protection_marker(uint32_t pid) {
  // The words of the command line and of the environment: NUL ends each argument and entry, and
  // Unicode white space parts the words inside one. An unreadable environment (another user's
  // process) leaves the command line; a process that is gone has neither.
  for (const char* part : {"cmdline", "environ"}) {
    std::optional<std::string> bytes = platform::read_process_file(pid, part, kProcessWordsCap);
    if (!bytes) continue;
    std::replace(bytes->begin(), bytes->end(), '\0', ' ');
    const std::string text = utf8_lossy(*bytes);
    for (std::string_view word : split_unicode_white_space(text)) {
      if (word == kProtectionMarker) return true;
    }
  }
  return false;
}

bool is_protected_folder(std::string_view folder) {
  constexpr std::string_view kInside = "/@orvane/desktop/ceo/";
  constexpr std::string_view kName = kInside.substr(0, kInside.size() - 1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder.ends_with(kName) || folder.find(kInside) != std::string_view::npos;
}

std::string read_file_tail(std::string_view path, uint64_t count) {
  // A named pipe or device at the path must not stall the open or the read: the open does not
  // wait, and only a regular file is read, through the descriptor that was checked.
  platform::OpenOptions options;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> fd = platform::open_file(std::string(path), options);
  if (!fd.ok() || count == 0) return {};
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(fd->get());
  if (!st.ok() || !st->is_regular()) return {};
  // A seek that fails would make the file's start read as its tail.
  if (st->size > count && !platform::seek_to(fd->get(), st->size - count).ok()) return {};
  // A read that fails part way keeps what came before it: part of a tail is still worth reading.
  return utf8_lossy(platform::read_up_to_partial(fd->get(), count));
}

std::optional<DiskSpace> disk_space(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  platform::OsResult<platform::SpaceFacts> space = platform::file_system_space(std::string(path));
  if (!space.ok()) return std::nullopt;
  return DiskSpace{saturating_product(space->available_blocks, space->block_size),
                   saturating_product(space->total_blocks, space->block_size)};
}

std::string claude_credentials_service(std::string_view config_folder) {
  std::string digest = sha256_hex(nfc(utf8_lossy(config_folder)));
  return "Claude Code-credentials-" + digest.substr(0, 8);
}

}  // namespace lanternwick
