#include "runtime/sessions/start_queue_tick.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "base/json/json_members.h"
#include "base/mutex.h"
#include "core/log/event_log.h"
#include "core/sessions/admission_decision.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/capacity_counts.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/session_limit.h"
#include "core/sessions/start_queue.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/sessions/capacity_status.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/pool_breach.h"
#include "runtime/sessions/pool_hours.h"

namespace lanternwick {
namespace {

constexpr size_t kGrantsPerRun = 4;
constexpr int64_t kPoolHourSecs = 300;

bool starts_while_deferred(const std::string& lane) { return lane == "protected" || lane == "hotfix"; }

// The admission hook's last "defer", held until its retry time.
struct AdmissionCache {
  Mutex mutex;
  bool defer GUARDED_BY(mutex) = false;
  int64_t until GUARDED_BY(mutex) = 0;
};

AdmissionCache& admission_cache() {
  static AdmissionCache cache;
  return cache;
}

// Whether ordinary lanes wait this run: asked of the admission hook for the first waiting ticket
// of an ordinary lane, unless a "defer" is still in force.
bool ordinary_starts_deferred(const std::filesystem::path& data_folder, int64_t now) {
  const std::vector<Ticket> tickets = load_start_queue(data_folder);
  const Ticket* first = nullptr;
  for (const Ticket* ticket : active_tickets_in_order(tickets)) {
    if (ticket->state == "waiting" && !starts_while_deferred(ticket->lane)) {
      first = ticket;
      break;
    }
  }
  if (first == nullptr) return false;
  AdmissionCache& cache = admission_cache();
  {
    MutexLock hold(cache.mutex);
    if (now < cache.until) return cache.defer;
  }
  const std::optional<AdmissionDecision> decision =
      read_admission_decision(data_folder, first->lane, first->id, "promote");
  const bool defer = decision && decision->kind == AdmissionDecision::Kind::defer;
  MutexLock hold(cache.mutex);
  cache.defer = defer;
  cache.until = defer ? now + decision->retry_after_seconds : now;
  return defer;
}

uint64_t whole_or_zero(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  uint64_t n = 0;
  return value != nullptr && value->is_integer() && value->get_u64(n) ? n : 0;
}

std::optional<uint64_t> whole(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  uint64_t n = 0;
  if (value == nullptr || !value->is_integer() || !value->get_u64(n)) return std::nullopt;
  return n;
}

bool degraded(const json::Value& object) {
  const json::Value* value = object.is_object() ? object.find("degraded") : nullptr;
  return value != nullptr && value->is_array() && !value->items().empty();
}

int64_t floor_hour(int64_t t) { return t >= 0 ? t / 3600 : -((-t + 3599) / 3600); }

}  // namespace

void free_refusals_when_room(const std::filesystem::path& data_folder, int64_t now, const json::Value& document,
                             const Clock& clock) {
  if (!platform::link_status((data_folder / kDispatchRefusalsFile).string()).ok()) return;
  const DispatchRefusalsLock hold(data_folder);
  DispatchRefusals record = load_dispatch_refusals(data_folder);
  if (record.freed_at) return;
  const std::optional<int64_t> last = !record.refused.empty() ? std::optional<int64_t>(record.refused.back())
                                                              : record.waiting_since;
  // Compared as a time, not as an age: a record may hold any time, whose age overflows.
  if (!last || (*last <= now - 3600 && record.waiting == 0)) return;
  if (degraded(document)) return;
  const CapacityState state = capacity_state(data_folder, document, now, clock);
  const bool full = state.limit.cap && state.counts.reliable && state.counts.used >= *state.limit.cap &&
                    state.counts.board_used >= board_share_of_limit(state.limit).value_or(0);
  if (full) return;
  record.freed_at = now;
  save_dispatch_refusals(data_folder, record);
}

QueueMoves keep_start_queue(const std::filesystem::path& data_folder, int64_t now, const json::Value& document,
                            const Clock& clock) {
  QueueMoves moves;
  const std::filesystem::path queue_file = data_folder / "start-queue.json";
  std::error_code missing;
  const bool deferred = std::filesystem::exists(queue_file, missing) && ordinary_starts_deferred(data_folder, now);
  if (!std::filesystem::exists(queue_file, missing)) return moves;

  SessionLimit limit;
  if (auto stored = load_capacity(data_folder); stored.ok()) limit = *stored;
  const std::optional<std::vector<LaneFloor>> floors = protected_lane_floors();
  std::vector<Ticket> ready;
  std::vector<Ticket> expired;
  std::vector<std::string> requeued;
  {
    const std::optional<UniqueFd> lock = lock_board_pool(data_folder);  // goes on without it
    const int64_t t = clock.unix_now_secs();
    std::vector<Pending> pending = load_board_pending(data_folder, t);
    std::vector<Ticket> tickets = load_start_queue(data_folder);
    std::vector<std::string> live;
    for (const Pending& p : pending) live.push_back(p.id);
    SweepOutcome swept = sweep_start_queue(tickets, live, t);
    expired = std::move(swept.expired);
    requeued = std::move(swept.requeued);

    CapacityView view = capacity_view(data_folder, document, t, clock);
    if (floors) view.launch_lanes = launch_lanes(data_folder, document);
    CapacityCounts counts = count_capacity(document, view, t);

    std::vector<std::string> waiting;
    for (const Ticket* ticket : active_tickets_in_order(tickets)) {
      if (ticket->state == "waiting") waiting.push_back(ticket->id);
    }
    std::set<std::string> blocked;
    for (const std::string& id : waiting) {
      if (ready.size() >= kGrantsPerRun) break;
      Ticket* ticket = nullptr;
      for (Ticket& candidate : tickets) {
        if (candidate.id == id) ticket = &candidate;
      }
      if (ticket == nullptr || blocked.contains(ticket->lane)) continue;
      if (deferred && !starts_while_deferred(ticket->lane)) continue;
      if (limit.cap) {
        const bool board_queued = lane_has_other_ticket(tickets, "orvane", ticket->id);
        if (!lane_admits(limit, counts, ticket->board, ticket->lane, floors) ||
            !board_reserve_admits(limit, counts, ticket->lane, floors, board_queued)) {
          blocked.insert(ticket->lane);
          continue;
        }
      }
      Result<std::string> claim = new_uuid_v4();
      if (!claim.ok()) break;  // no random bytes: no place can be claimed this run
      Pending place;
      place.id = *claim;
      place.at = t;
      place.board = ticket->board;
      place.pid = static_cast<uint32_t>(platform::current_process_id());
      place.lane = ticket->lane;
      pending.push_back(std::move(place));
      ticket->state = "ready";
      ticket->ready_at = t;
      ticket->pending = *claim;
      // The place now counts, so the next ticket sees the room that is left.
      ++counts.used;
      ++counts.pending;
      ++counts.lanes[effective_lane(ticket->lane, ticket->board)];
      if (ticket->board) ++counts.board_used;
      ready.push_back(*ticket);
    }
    if (!ready.empty()) save_board_pending(data_folder, pending);
    save_start_queue(data_folder, tickets);
  }
  for (size_t i = 0; i < ready.size(); ++i) log_event("start_queue", {{"outcome", "ready"}});
  for (size_t i = 0; i < expired.size(); ++i) log_event("start_queue", {{"outcome", "expired"}});
  for (size_t i = 0; i < requeued.size(); ++i) log_event("start_queue", {{"outcome", "requeued"}});
  moves.granted = ready.size();
  moves.expired = expired.size();
  moves.requeued = requeued.size();
  return moves;
}

std::optional<json::Value> sample_pool_hours(const std::filesystem::path& data_folder, int64_t now,
                                             const json::Value& document, const QueueMoves& moves,
                                             const Clock& clock) {
  const int64_t last = last_pool_hour_sample_at();
  const bool never = last == std::numeric_limits<int64_t>::min();
  const bool moved = moves.granted + moves.expired + moves.requeued > 0;
  if (!moved && !never && now - last < kPoolHourSecs && floor_hour(now) == floor_hour(last)) return std::nullopt;

  CapacityState state = capacity_state(data_folder, document, now, clock);
  json::Value answer = std::move(state.summary);
  queue_report(data_folder, state.limit, document, state.view, now, answer);
  const json::Value* queue_member = answer.find("queue");
  const json::Value queue = queue_member != nullptr ? *queue_member : json::Value::object();
  const json::Value* sessions = document.is_object() ? document.find("sessions") : nullptr;
  json::put_member(answer, "sessions", sessions != nullptr ? *sessions : json::Value::array());
  const json::Value* notes = document.is_object() ? document.find("degraded") : nullptr;
  json::put_member(answer, "degraded", notes != nullptr ? *notes : json::Value::array());

  PoolHourSample sample;
  sample.cap = whole(answer, "cap");
  sample.board_share = whole(answer, "board_share");
  sample.used = whole_or_zero(answer, "used");
  if (const json::Value* lanes = answer.find("lanes"); lanes != nullptr && lanes->is_object()) {
    for (const json::Member& lane : lanes->members()) sample.lanes[lane.key] = whole_or_zero(*lanes, lane.key);
  }
  sample.waiting = whole_or_zero(queue, "waiting");
  sample.ready = whole_or_zero(queue, "ready");
  sample.longest_wait_seconds = whole_or_zero(queue, "longest_wait_seconds");
  sample.promoted = moves.granted;
  sample.expired = moves.expired;
  sample.requeued = moves.requeued;
  sample.degraded = degraded(answer);
  record_pool_hours(data_folder, sample, now);
  if (!sample.degraded) record_capacity_breach(data_folder, answer, document, now, clock);
  return answer;
}

}  // namespace lanternwick
