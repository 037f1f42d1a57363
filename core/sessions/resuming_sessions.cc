#include "core/sessions/resuming_sessions.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/json/json_members.h"
#include "base/identifiers.h"
#include "base/json/json_value.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/restart_waves.h"
#include "core/sessions/session_journals.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using json::text_of;
using json::integer_of;
using json::present;

constexpr uint64_t kMarkerLimit = 64;
constexpr int64_t kMarkerLiveSecs = 120;
constexpr int64_t kMarkerKeptSecs = 86'401;
constexpr int64_t kIntentLiveSecs = 3600;
constexpr int64_t kFreshLaunchSecs = 120;

bool marker_is_live(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now) {
  if (!valid_short_id(session_id)) return false;
  const std::optional<int64_t> at = read_resuming_marker(data_folder / "resuming" / std::string(session_id));
  return at && *at > now - kMarkerLiveSecs;  // a marker in the future counts too
}

bool duty_intends_restart(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now) {
  std::optional<json::Value> pending;
  for (const json::Value& record : read_duty_log(data_folder)) {
    const std::string* session = text_of(record, "session");
    if (session == nullptr || *session != session_id) continue;
    const std::string* phase = text_of(record, "phase");
    if (phase != nullptr && *phase == "intent") {
      pending = record;
    } else if (pending && record_matches_session(record, *pending)) {
      pending.reset();
    }
  }
  if (!pending) return false;
  const std::string* action = text_of(*pending, "action");
  const std::optional<int64_t> at = integer_of(*pending, "at");
  return action != nullptr && *action == "restart" && at && *at > now - kIntentLiveSecs;
}

bool freshly_launched(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now,
                      const Clock& clock) {
  for (const json::Value& record : launch_records_since(data_folder, now - kFreshLaunchSecs, clock)) {
    const std::string* session = text_of(record, "provider_session_id");
    const std::optional<int64_t> launched = integer_of(record, "launched_at");
    if (session != nullptr && *session == session_id && !present(record, "ended") && launched &&
        *launched > now - kFreshLaunchSecs) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status mark_session_resuming(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now) {
  if (!valid_short_id(session_id)) return {};
  const std::filesystem::path folder = data_folder / "resuming";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<int64_t> at = read_resuming_marker(it->path());
    // Compared as a time, not as an age: a marker may hold any number, whose age overflows.
    if (!at || *at <= now - kMarkerKeptSecs) (void)platform::remove_file(it->path().string());
  }
  if (!create_folders(folder.string(), 0700)) return Error{storage_message::kUnavailable, "no_folder"};
  return write_private_file((folder / std::string(session_id)).string(), std::to_string(now));
}

Status clear_session_resuming(const std::filesystem::path& data_folder, std::string_view session_id) {
  if (!valid_short_id(session_id)) return {};
  if (!platform::remove_file((data_folder / "resuming" / std::string(session_id)).string()).ok()) {
    return Error{storage_message::kUnavailable, "not_removed"};
  }
  return {};
}

std::optional<int64_t> read_resuming_marker(const std::filesystem::path& path) {
  auto text = read_private_file(path.string(), kMarkerLimit);
  if (!text.ok()) return std::nullopt;
  const std::string valid = utf8_lossy(*text);
  std::string_view number = trim_unicode_white_space(valid);
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number.front() == '-') return std::nullopt;
  }
  if (number.empty()) return std::nullopt;
  int64_t at = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), at);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return at;
}

bool session_is_resuming(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now,
                         const Clock& clock) {
  return marker_is_live(data_folder, session_id, now) || duty_intends_restart(data_folder, session_id, now) ||
         wave_sessions_in_motion(data_folder).contains(std::string(session_id)) ||
         freshly_launched(data_folder, session_id, now, clock);
}

bool session_runs_hosted(const std::filesystem::path& data_folder, std::string_view session_id) {
  for (const HostedSession& hosted : list_hosted_sessions(data_folder)) {
    const std::optional<json::Value> record = read_launch_record(data_folder, hosted.launch_id);
    const std::string* session = record ? text_of(*record, "provider_session_id") : nullptr;
    if (session != nullptr && *session == session_id) return true;
  }
  return false;
}

}  // namespace lanternwick
