#include "runtime/handlers/dispatch_end.h"

#include <string>

#include "base/json/json_members.h"
#include "base/saturating.h"
#include "core/log/event_log.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "platform/child_processes.h"
#include "platform/sized_thread.h"
#include "platform/thread_name.h"
#include "runtime/handlers/analytics.h"
#include "runtime/sessions/launch_end.h"

namespace lanternwick {

std::string_view dispatch_duration_bucket(int64_t seconds) {
  if (seconds < 60) return "under_1m";
  if (seconds < 300) return "1_5m";
  if (seconds < 900) return "5_15m";
  if (seconds < 3600) return "15_60m";
  return "over_60m";
}

bool note_dispatch_end(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view outcome,
                       int64_t end_time, std::optional<int64_t> exit_code, AnalyticsHandle* analytics) {
  int64_t start = end_time;
  if (std::optional<json::Value> record = read_launch_record(data_folder, launch_id)) {
    start = json::integer_of(*record, "launched_at").value_or(end_time);
  }
  if (!mark_launch_ended(data_folder, launch_id, outcome, end_time, exit_code)) return false;
  log_event("dispatch_ended", {{"outcome", outcome}});
  if (analytics != nullptr) {
    const int64_t lasted = saturating_sub(end_time, start);
    (void)prepare_analytics_event(*analytics, "dispatch_ended",
                                  {{"outcome", json::Value::string(std::string(outcome))},
                                   {"duration", json::Value::string(std::string(dispatch_duration_bucket(lasted)))}});
  }
  return true;
}

void watch_dispatch_exit(const std::filesystem::path& data_folder, const std::string& launch_id, int32_t pid,
                         const Clock& clock, std::shared_ptr<AnalyticsHandle> analytics) {
  const std::optional<int> status = platform::wait_child_ended(pid);
  std::optional<int64_t> exit_code;
  if (status && *status >= 0) exit_code = *status;
  (void)note_dispatch_end(data_folder, launch_id, "exited", clock.unix_now_secs(), exit_code, analytics.get());
  forget_dispatch(data_folder, launch_id);
  (void)platform::reap_child(pid, true);
}

void start_dispatch_exit_watch(const std::filesystem::path& data_folder, const std::string& launch_id, int32_t pid,
                               const Clock& clock, std::shared_ptr<AnalyticsHandle> analytics) {
  const Clock* watch_clock = &clock;
  auto started = SizedThread::start(kSystemStackSize, [data_folder, launch_id, pid, watch_clock, analytics]() mutable {
    platform::name_this_thread("lanternwick-dispatch");
    watch_dispatch_exit(data_folder, launch_id, pid, *watch_clock, std::move(analytics));
  });
  if (!started.ok()) {
    log_event("dispatch_watch", {{"result", "unwatched"}});
    return;
  }
  started->detach();
}

}  // namespace lanternwick
