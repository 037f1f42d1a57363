#include "runtime/sessions/session_watch_tick.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "base/json/json_members.h"
#include "core/log/event_log.h"
#include "core/sessions/process_listing.h"
#include "platform/process_facts.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/boot_resume.h"
#include "runtime/sessions/duty_officer.h"
#include "runtime/sessions/limit_resume.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/parking_tick.h"
#include "runtime/sessions/restart_runner.h"
#include "runtime/sessions/rotation_restart.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_list.h"
#include "runtime/sessions/session_rows_service.h"
#include "runtime/sessions/session_tree.h"
#include "runtime/sessions/session_watch.h"
#include "runtime/sessions/start_queue_tick.h"

namespace lanternwick {
namespace {

// Objects as ordered maps: members in ascending byte order of their keys.
json::Value sorted(json::Value::Members members) {
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

// A minute; only a build with the test hooks lets the environment shorten it.
int64_t gap_seconds() {
#ifdef LANTERNWICK_TEST_HOOKS
  auto text = platform::process_env("LANTERNWICK_SESSION_WATCH_SECONDS");
  if (text && !text->empty() && text->size() <= 4 && text->find_first_not_of("0123456789") == std::string::npos) {
    const int64_t seconds = std::stoll(*text);
    if (seconds > 0) return seconds;
  }
#endif
  return 60;
}

}  // namespace

namespace {

constexpr int64_t kParkingTurnSecs = 300;

// When the tick last ran its parking turn; never, at first.
std::atomic<int64_t>& last_parking_turn() {
  static std::atomic<int64_t> at{0};
  return at;
}

json::Value copies_of(const std::vector<AgentSessionRow>& rows, const std::string& session_id) {
  std::vector<const AgentSessionRow*> copies;
  for (const AgentSessionRow& row : rows) {
    if (row.session_id == session_id) copies.push_back(&row);
  }
  std::sort(copies.begin(), copies.end(), [](const AgentSessionRow* a, const AgentSessionRow* b) {
    return std::tie(a->started_at, a->pid) < std::tie(b->started_at, b->pid);
  });
  json::Value::Items items;
  for (const AgentSessionRow* copy : copies) {
    items.push_back(sorted({{"command_age", copy->command_age ? json::Value::signed_integer(*copy->command_age) : json::Value()},
                            {"commands", json::Value::unsigned_integer(copy->commands)},
                            {"host", copy->host.empty() ? json::Value() : json::Value::string(copy->host)},
                            {"pid", json::Value::unsigned_integer(copy->pid)},
                            {"started_at", json::Value::signed_integer(copy->started_at)},
                            {"status", json::Value::string(copy->status)},
                            {"status_since", json::Value::signed_integer(copy->status_since)}}));
  }
  return json::Value::array(std::move(items));
}

}  // namespace

void run_session_watch_tick(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                            const UsageWindows* windows) {
  // The duty officer's pass, then the sessions stopped on a usage limit, continued where an account
  // or a model has room; each behind its own gate.
  run_duty_officer_step(data_folder, now, clock);
  run_limit_resume_step(data_folder, now, clock, windows);

  // Parking, every five minutes while it is on; the gate moves first, so a failing turn waits too.
  if (now - last_parking_turn().load() >= kParkingTurnSecs) {
    last_parking_turn().store(now);
    run_parking_turn(data_folder, std::max<int64_t>(now, 0), clock);
  }

  // One step of the running restart wave, before the scan sees the sessions it moved.
  run_restart_wave(data_folder, std::max<int64_t>(now, 0), clock);
  const uint64_t generation = session_cache_generation();  // before the scan, as its readers take it
  SessionList list;
  {
    MutexLock build(session_list_build_lock());
    list = list_nested_sessions(data_folder, now, clock);
  }
  // While somebody looks at the session tree (read in the last three minutes; a read "in the
  // future" counts as old), its rows are kept fresh from this scan.
  if (const std::optional<int64_t> read = session_tree_read_at();
      read && static_cast<uint64_t>(now) - static_cast<uint64_t>(*read) < 180) {
    store_session_tree(data_folder, now, generation, session_tree_rows(data_folder, list, now, clock));
  }
  const bool complete = !view_degraded(list.view);
  const json::Value* live = list.view.find("sessions");

  // Refused board dispatches freed once room is back; the start queue moves on even when no start
  // comes; then the pool hour and the capacity breach.
  if (complete) {
    free_refusals_when_room(data_folder, now, list.view, clock);
    const QueueMoves moves = keep_start_queue(data_folder, now, list.view, clock);
    (void)sample_pool_hours(data_folder, now, list.view, moves, clock);
  }

  // The live session registry, from the running Claude Code sessions.
  if (complete) {
    std::set<uint32_t> live_pids;
    for (const json::Value& row : live->items()) {
      const std::string* agent = text_of(row, "agent");
      uint64_t pid = 0;
      const json::Value* pid_value = row.find("pid");
      if (agent != nullptr && *agent == "claude-code" && pid_value != nullptr && pid_value->get_u64(pid)) {
        live_pids.insert(static_cast<uint32_t>(pid));
      }
    }
    update_live_sessions(data_folder, live_session_facts(data_folder, live_pids), now, host_of_process);
  }

  // The sessions still holding a rotated proxy token restart in a wave of their own.
  if (complete) restart_after_rotation(data_folder, now, list.view, list.processes, clock);

  // After a restart, once: the sessions it cut off mid-turn; then this boot's ledger of live sessions.
  if (complete) {
    if (const std::optional<int64_t> boot = machine_boot_time()) {
      keep_boot_records(data_folder, now, *boot, *live, list.processes, clock);
    }
  }

  // The findings: duplicates with their copies and the copy to close; gone sessions settled as
  // finished or continuable; all recorded.
  std::vector<json::Value> findings = compute_watch_findings(*live, list.launches, list.processes, now, complete);
  std::optional<std::vector<AgentSessionRow>> rows;  // read only when a session runs twice
  for (json::Value& finding : findings) {
    const std::string* kind = text_of(finding, "kind");
    const std::string* session = text_of(finding, "session_id");
    if (kind == nullptr || *kind != "duplicate" || session == nullptr) continue;
    const std::string session_id = *session;  // the members move as keys are added
    if (!rows) rows = read_agent_session_registry(data_folder, clock);
    json::put_member(finding, "copies", copies_of(*rows, session_id));
    json::put_member(finding, "close", pick_copy_to_close(*rows, session_id));
  }
  std::set<std::string> running;
  for (const auto& process : list.processes) running.insert(process.first);
  settle_and_record_findings(data_folder, now, std::move(findings), running, clock);
}

bool start_session_watch_tick(PacedThread& thread, const std::filesystem::path& data_folder, const Clock& clock,
                              int64_t now, const UsageWindows* windows) {
  return thread.start(now, gap_seconds(),
                      [data_folder, now, &clock, windows] { run_session_watch_tick(data_folder, now, clock, windows); });
}

}  // namespace lanternwick
