#include "runtime/sessions/parking_tick.h"

#include <string>
#include <vector>

#include "base/json/json_members.h"
#include "core/log/event_log.h"
#include "core/sessions/parking_log.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/recovery.h"

namespace lanternwick {

void settle_interrupted_parkings(const std::filesystem::path& data_folder, const Clock& clock) {
  const std::vector<json::Value> log = read_parking_log(data_folder);
  const AgentProcesses running = list_agent_processes(data_folder, clock);
  auto session_of = [](const json::Value& line) {
    const std::string* session = json::text_of(line, "session");
    return session != nullptr ? *session : std::string();
  };
  for (size_t i = 0; i < log.size(); ++i) {
    const std::string* phase = json::text_of(log[i], "phase");
    if (phase == nullptr || *phase != "intent") continue;
    const std::string session = session_of(log[i]);
    bool settled = false;
    for (size_t j = i + 1; j < log.size() && !settled; ++j) {
      const std::string* later = json::text_of(log[j], "session");
      settled = later != nullptr && *later == session;
    }
    if (settled) continue;
    json::Value line = log[i];
    std::erase_if(line.members(), [](const json::Member& m) { return m.key == "phase"; });
    json::put_member(line, "outcome", json::Value::string(running.contains(session) ? "kept" : "parked"));
    json::put_member(line, "settled", json::Value::boolean(true));
    parking_log_locked(data_folder, line);
  }
}

void wake_scheduled_sessions(const std::filesystem::path& data_folder, int64_t now, const Clock& clock) {
  for (const json::Value& parked : list_parked_sessions(data_folder, now)) {
    // A negative whole number is a time in the past; a fraction or a number past the signed
    // range is no wake time.
    const std::optional<int64_t> wake_at = json::integer_of(parked, "wake_at");
    const std::string* session = json::text_of(parked, "session");
    if (!wake_at || *wake_at > now || session == nullptr) continue;
    Result<json::Value> woken = wake_parked_session(data_folder, *session, "schedule", now, clock);
    if (woken.ok()) continue;
    const std::string& message = woken.message();
    if (message.starts_with("This computer's disk has ") && message.find(" GB floor,") != std::string::npos) {
      log_event("session_wake_held", {{"reason", "disk_low"}});
    }
  }
}

void run_parking_turn(const std::filesystem::path& data_folder, int64_t now, const Clock& clock) {
  Result<ParkingSettings> settings = load_parking_settings(data_folder);
  if (!settings.ok() || !settings->on) return;
  settle_interrupted_parkings(data_folder, clock);
  wake_scheduled_sessions(data_folder, now, clock);
  ParkingWorld world;
  world.clock = &clock;
  (void)find_parking_candidates(data_folder, now, false, world);
}

}  // namespace lanternwick
