#include "core/sessions/session_markers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/process_listing.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kExpiredNs = 600 * kSecondNs;
constexpr int64_t kUnclaimedNs = 300 * kSecondNs;
constexpr int64_t kReuseSlackSecs = 60;
constexpr uint64_t kMarkerLimit = 256;
constexpr uint64_t kSignInFileLimit = 1u << 20;
constexpr uint64_t kPidMarkerLimit = 64;
constexpr uint64_t kSessionRecordLimit = 64u << 10;
constexpr uint32_t kLargestPid = 2147483647;

int64_t now_ns(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

std::optional<json::Value> parse_json(std::string_view text) {
  Result<json::Value> value = json::read_strict(text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// An unsigned 32-bit decimal number with an optional leading '+', blanks around it allowed.
std::optional<uint32_t> parse_pid_text(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The modification time of `path` itself (a link is not followed), in nanoseconds.
std::optional<int64_t> modified_ns(const fs::path& path) {
  platform::OsResult<platform::FileStatus> status = platform::link_status(path.string());
  if (!status.ok()) return std::nullopt;
  return status->modified_ns;
}

// True when process `pid`, alive, started more than a minute after a marker `marker_age_ns`
// old was written: the pid was reused. Unknown ages keep the marker's word.
bool pid_reused(int32_t pid, int64_t marker_age_ns, const Clock& clock) {
  const std::optional<std::chrono::nanoseconds> age = process_age(pid, clock);
  return age && saturating_add(age->count(), kReuseSlackSecs * kSecondNs) < marker_age_ns;
}

// The process of a held marker is gone: a pid that is no process, a start time that differs
// from the token, or (without a token) a process younger than the marker by over a minute, to the
// nanosecond. An unreadable start time keeps the marker's word.
bool launcher_gone(uint64_t pid, std::optional<uint64_t> token, int64_t marker_age_ns, const Clock& clock) {
  if (pid == 0 || pid > kLargestPid) return true;
  const int32_t id = static_cast<int32_t>(pid);
  if (platform::probe_process(id) == platform::ProbeOutcome::absent) return true;
  const std::optional<uint64_t> started = process_start_time(id);
  if (!started) return false;
  if (token) return *started != *token;
  const int64_t started_ns = saturating_mul(static_cast<int64_t>(std::min<uint64_t>(*started, INT64_MAX)), 1000);
  const int64_t process_age_ns = std::max<int64_t>(saturating_sub(now_ns(clock), started_ns), 0);
  return std::max<int64_t>(marker_age_ns, 0) > saturating_add(process_age_ns, kReuseSlackSecs * kSecondNs);
}

}  // namespace

Result<PendingMarker> check_pending_marker(const fs::path& marker, const Clock& clock) {
  platform::OsResult<platform::FileStatus> status = platform::link_status(marker.string());
  if (!status.ok()) {
    if (status.error().not_found()) return PendingMarker{};
    return Error{session_message::kStateUnavailable};
  }
  if (!status->is_regular()) return PendingMarker{PendingState::held, {}};
  const int64_t signed_age = saturating_sub(now_ns(clock), status->modified_ns);
  const int64_t age = signed_age < 0 ? saturating_sub(0, signed_age) : signed_age;
  if (age > kExpiredNs) return PendingMarker{PendingState::stale, "expired"};

  Result<std::string> bytes = read_private_file(marker.string(), kMarkerLimit);
  std::optional<json::Value> content = bytes.ok() ? parse_json(bytes.value()) : std::nullopt;
  if (!content || !content->is_object()) return PendingMarker{PendingState::held, {}};
  uint64_t pid = 0;
  if (const json::Value* pid_value = content->find("pid"); pid_value && pid_value->get_u64(pid) && pid <= UINT32_MAX) {
    uint64_t token_value = 0;
    const json::Value* token = content->find("token");
    const std::optional<uint64_t> token_given =
        token && token->get_u64(token_value) ? std::optional<uint64_t>(token_value) : std::nullopt;
    if (launcher_gone(pid, token_given, signed_age, clock)) return PendingMarker{PendingState::stale, "launcher_gone"};
    return PendingMarker{PendingState::held, {}};
  }
  const json::Value* by = content->find("by");
  if (by && by->is_string() && by->as_string() == "caller" && age > kUnclaimedNs) {
    return PendingMarker{PendingState::stale, "unclaimed"};
  }
  return PendingMarker{PendingState::held, {}};
}

Result<PendingMarker> check_launch_folder(const fs::path& folder, const Clock& clock) {
  return check_pending_marker(folder / ".launch-pending", clock);
}

Result<std::string> check_sign_in_file(const fs::path& path) {
  Result<std::string> text = read_private_file(path.string(), kSignInFileLimit);
  if (!text.ok()) return Error{session_message::kPrivateFileUnsafe};
  if (!is_valid_utf8(text.value())) return Error{session_message::kUnsupported};
  return text;
}

Result<std::optional<int32_t>> read_session_pid(const fs::path& folder, const Clock& clock) {
  const fs::path marker = folder / ".session-pid";
  if (!platform::file_status(marker.string()).ok()) return std::optional<int32_t>();
  Result<std::string> text = check_sign_in_file(marker);
  if (!text.ok()) return std::move(text).error();
  const std::optional<uint32_t> pid = parse_pid_text(text.value());
  if (!pid) return Error{session_message::kStateInvalidInspect};
  if (*pid == 0) return Error{session_message::kStateInvalid};
  if (*pid > kLargestPid) return std::optional<int32_t>();
  const int32_t id = static_cast<int32_t>(*pid);
  if (platform::probe_process(id) != platform::ProbeOutcome::exists) return std::optional<int32_t>();
  if (const std::optional<int64_t> written = modified_ns(marker)) {
    if (pid_reused(id, saturating_sub(now_ns(clock), *written), clock)) return std::optional<int32_t>();
  }
  return std::optional<int32_t>(id);
}

bool launch_pending_marker(const fs::path& folder, const Clock& clock) {
  Result<PendingMarker> marker = check_launch_folder(folder, clock);
  return marker.ok() && marker.value().state == PendingState::held;
}

SessionState session_state_word(const fs::path& folder, const Clock& clock) {
  SessionState state;
  if (launch_pending_marker(folder, clock)) {
    state.word = "starting";
  } else {
    Result<std::optional<int32_t>> running = read_session_pid(folder, clock);
    state.word = !running.ok() ? "unknown" : running.value() ? "running" : "ended";
  }
  if (const std::optional<int64_t> written = modified_ns(folder / ".session-pid"); written && *written >= 0) {
    state.pid_marker_secs = *written / kSecondNs;
  }
  return state;
}

void read_session_markers(const fs::path& data_folder, json::Value& row, SessionsListing& listing) {
  const json::Value* launch_id = row.find("launch_id");
  if (!launch_id || !launch_id->is_string()) return;
  const std::string id = launch_id->as_string();
  if (listing.holds(id + ".json")) {
    if (std::optional<SessionRecordView> record = read_session_record(data_folder, id)) {
      json::put_member(row, "attachable", json::Value::boolean(true));
      json::put_member(row, "viewers", std::move(record->viewers));
      return;
    }
  }
  if (!listing.holds(id + ".output") || !valid_short_id(id)) return;
  const fs::path output = data_folder / "sessions" / (id + ".output");
  platform::OsResult<platform::FileStatus> status = platform::link_status(output.string());
  if (status.ok() && status->is_regular()) json::put_member(row, "output", json::Value::string(output.string()));
}

std::optional<fs::path> session_home_path(const fs::path& data_folder, const json::Value& session) {
  const json::Value* home = session.find("home_path");
  if (!home || !home->is_string()) return std::nullopt;
  const fs::path relative(home->as_string());
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  bool first = true;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (first) {
      if (name != "kimi" && name != "runtimes" && name != "homes") return std::nullopt;
      first = false;
    } else if (name == "..") {
      return std::nullopt;
    }
  }
  return data_folder / relative;
}

std::vector<fs::path> list_folder_entries(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder / name, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  return entries;
}

std::vector<fs::path> list_session_homes(const fs::path& data_folder) {
  std::vector<fs::path> homes = list_folder_entries(data_folder, "homes");
  std::vector<fs::path> runtimes = list_folder_entries(data_folder, "runtimes");
  homes.insert(homes.end(), runtimes.begin(), runtimes.end());
  return homes;
}

std::map<int32_t, std::string> managed_session_pids(const fs::path& data_folder, const Clock& clock) {
  std::map<int32_t, std::string> table;
  for (const fs::path& home : list_session_homes(data_folder)) {
    Result<std::string> text = read_private_file((home / ".session-pid").string(), kPidMarkerLimit);
    const std::optional<uint32_t> pid = text.ok() ? parse_pid_text(text.value()) : std::nullopt;
    if (!pid || *pid == 0 || *pid > kLargestPid) continue;
    const int32_t id = static_cast<int32_t>(*pid);
    if (const std::optional<int64_t> written = modified_ns(home / ".session-pid")) {
      const int64_t written_secs = std::max<int64_t>(*written, 0) / kSecondNs;
      if (machine_boot_time() && written_secs < *machine_boot_time()) continue;  // from before the computer's start
      if (pid_reused(id, saturating_sub(now_ns(clock), *written), clock)) continue;
    }
    Result<std::string> record = read_private_file((home / ".session.json").string(), kSessionRecordLimit);
    std::optional<json::Value> session = record.ok() ? parse_json(record.value()) : std::nullopt;
    const json::Value* launch_id = session && session->is_object() ? session->find("launch_id") : nullptr;
    if (launch_id && launch_id->is_string()) table[id] = launch_id->as_string();
  }
  for (const HostedSession& host : list_hosted_sessions(data_folder)) table.try_emplace(host.pid, host.launch_id);
  return table;
}

}  // namespace lanternwick
