#include "runtime/sessions/start_admission.h"

#include "base/clock.h"
#include "base/identifiers.h"
#include "core/log/event_log.h"
#include "core/programs/processes.h"
#include "core/sessions/capacity_json.h"
#include "platform/process_facts.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/protected_registry.h"

namespace lanternwick {
namespace {

std::vector<std::string> live_ids(const std::vector<Pending>& pending) {
  std::vector<std::string> ids;
  for (const Pending& p : pending) ids.push_back(p.id);
  return ids;
}

uint32_t own_pid() { return static_cast<uint32_t>(platform::current_process_id()); }

// The queue is written back unless it was empty when loaded and still is.
void save_queue_if_needed(const std::filesystem::path& data_folder, bool was_empty, const std::vector<Ticket>& tickets) {
  if (was_empty && tickets.empty()) return;
  save_start_queue(data_folder, tickets);
}

std::vector<const CappedGroup*> start_groups(const std::optional<GroupsContext>& context, const std::string& lane) {
  std::vector<const CappedGroup*> out;
  if (!context || lane == "protected" || !context->folder) return out;
  for (const CappedGroup& g : context->groups) {
    if (folder_within_roots(context->folder, g.folders)) out.push_back(&g);
  }
  return out;
}

Admission admit(const std::filesystem::path& data_folder, std::vector<Pending>& pending, bool board,
                std::optional<std::string> lane, const std::vector<const CappedGroup*>& groups, int64_t now,
                const Clock& clock) {
  Pending p;
  auto id = new_uuid_v4();
  p.id = id.ok() ? *id : std::string();
  p.at = now;
  p.board = board;
  p.pid = own_pid();
  p.lane = std::move(lane);
  for (const CappedGroup* g : groups) p.groups.push_back(g->group);
  pending.push_back(p);
  save_board_pending(data_folder, pending);
  return Admitted{BoardReservation(data_folder, p.id, clock), board};
}

}  // namespace

std::variant<BoardReservation, json::Value> claim_ready_ticket(const std::filesystem::path& data_folder,
                                                               std::vector<Pending>& pending,
                                                               std::vector<Ticket>& tickets, const std::string& id,
                                                               bool board, const std::vector<std::string>& groups,
                                                               int64_t now, const Clock& clock) {
  Ticket* ticket = nullptr;
  for (Ticket& t : tickets) {
    if (t.id == id) {
      ticket = &t;
      break;
    }
  }
  if (ticket == nullptr) {
    return sorted_json({{"state", json::Value::string("unknown")}, {"ticket", json::Value::string(id)}});
  }
  Pending* reservation = nullptr;
  if (ticket->pending && ticket->state == "ready") {
    for (Pending& p : pending) {
      if (p.id == *ticket->pending) {
        reservation = &p;
        break;
      }
    }
  }
  if (reservation == nullptr) return ticket_view(tickets, *ticket, now);
  reservation->pid = own_pid();
  reservation->at = now;
  reservation->board = reservation->board || board;
  if (!groups.empty()) reservation->groups = groups;
  const std::string reserved = reservation->id;
  save_board_pending(data_folder, pending);
  ticket->state = "started";
  ticket->ended_at = now;
  return BoardReservation(data_folder, reserved, clock);
}

Admission admit_start(const std::filesystem::path& data_folder, bool board, const std::optional<std::string>& lane,
                      const std::optional<StartRequest>& request, const std::optional<GroupsContext>& context,
                      const Clock& clock) {
  const std::string effective = effective_lane(lane, board);
  const std::vector<const CappedGroup*> groups = start_groups(context, effective);
  SessionLimit limit;
  if (auto stored = load_capacity(data_folder); stored.ok()) limit = *stored;
  const TicketClaim* claim = request ? std::get_if<TicketClaim>(&*request) : nullptr;
  const WaitRequest* wait = request ? std::get_if<WaitRequest>(&*request) : nullptr;
  if (claim != nullptr) {
    // Under a limit the gathering runs as for any start, though a claim takes no decision from it:
    // the lane floors' read and the processor readings stay in step with every other admission.
    if (limit.cap) protected_lane_floors();
    auto lock = lock_board_pool(data_folder);
    const int64_t now = clock.unix_now_secs();
    if (limit.cap) {
      capacity_view(data_folder, collect_machine_sessions(data_folder, scan_agent_processes(), now, clock), now, clock);
    }
    std::vector<Pending> pending = load_board_pending(data_folder, now);
    std::vector<Ticket> tickets = load_start_queue(data_folder);
    const bool was_empty = tickets.empty();
    sweep_start_queue(tickets, live_ids(pending), now);
    std::vector<std::string> group_ids;
    for (const CappedGroup* g : groups) group_ids.push_back(g->group);
    auto claimed = claim_ready_ticket(data_folder, pending, tickets, claim->ticket, board, group_ids, now, clock);
    save_queue_if_needed(data_folder, was_empty, tickets);
    if (auto* reservation = std::get_if<BoardReservation>(&claimed)) {
      return Admitted{std::move(*reservation), board};
    }
    return Refused{std::move(std::get<json::Value>(claimed))};
  }
  if (!limit.cap && groups.empty()) return Unlimited{};
  std::optional<std::vector<LaneFloor>> floors;
  if (limit.cap) floors = protected_lane_floors();
  auto lock = lock_board_pool(data_folder);
  const int64_t now = clock.unix_now_secs();
  const json::Value machine_view = collect_machine_sessions(data_folder, scan_agent_processes(), now, clock);
  CapacityView view = capacity_view(data_folder, machine_view, now, clock);
  if (floors) view.launch_lanes = launch_lanes(data_folder, machine_view);
  std::vector<Pending> pending = load_board_pending(data_folder, now);
  std::vector<Ticket> tickets;
  bool was_empty = true;
  if (limit.cap) {
    tickets = load_start_queue(data_folder);
    was_empty = tickets.empty();
    sweep_start_queue(tickets, live_ids(pending), now);
  }
  const CapacityCounts counts = count_capacity(machine_view, view, now);
  auto lane_members = [&](json::Value& refusal) {
    if (!floors) return;
    auto used = counts.lanes.find(effective);
    put_member(refusal, "lane", json::Value::string(effective));
    put_member(refusal, "lane_used", json::Value::unsigned_integer(used == counts.lanes.end() ? 0 : used->second));
  };
  if (counts.reliable) {
    for (const CappedGroup* g : groups) {
      const uint64_t used = group_sessions_used(view, now, *g);
      if (used < g->cap) continue;
      json::Value refusal = capacity_summary(limit, counts, machine_view);
      put_member(refusal, "reason", json::Value::string("group_at_capacity"));
      put_member(refusal, "group", json::Value::string(g->group));
      put_member(refusal, "group_used", json::Value::unsigned_integer(used));
      put_member(refusal, "group_cap", json::Value::unsigned_integer(g->cap));
      lane_members(refusal);
      record_group_refusal(data_folder, board, effective, g->group, now);
      if (limit.cap) save_queue_if_needed(data_folder, was_empty, tickets);
      return Refused{sorted_json(std::move(refusal.members()))};
    }
  }
  if (!limit.cap) return admit(data_folder, pending, board, std::nullopt, groups, now, clock);
  const bool board_waiting = lane_has_other_ticket(tickets, "orvane", std::nullopt);
  const bool deferred = wait != nullptr && wait->deferred && effective != "hotfix" && effective != "protected";
  const bool passes = !deferred && lane_admits(limit, counts, board, effective, floors) &&
                      board_reserve_admits(limit, counts, effective, floors, board_waiting) &&
                      !lane_has_other_ticket(tickets, effective, std::nullopt);
  if (passes) {
    if (!was_empty) save_start_queue(data_folder, tickets);
    return admit(data_folder, pending, board, floors ? std::optional<std::string>(effective) : std::nullopt, groups,
                 now, clock);
  }
  json::Value refusal = capacity_summary(limit, counts, machine_view);
  if (deferred) put_member(refusal, "reason", json::Value::string("load_deferred"));
  lane_members(refusal);
  bool queued = false;
  if (wait != nullptr && wait->queue) {
    const Ticket* ticket = find_active_ticket(tickets, wait->request);
    size_t active = 0;
    for (const Ticket& t : tickets) active += ticket_active(t);
    if (ticket == nullptr && active >= kMaxActiveTickets) {
      put_member(refusal, "reason", json::Value::string("queue_full"));
    } else {
      if (ticket == nullptr) {
        tickets.push_back(new_ticket(wait->request, effective, board, now));
        ticket = &tickets.back();
      }
      json::Value view_of_ticket = ticket_view(tickets, *ticket, now);
      for (json::Member& m : view_of_ticket.members()) put_member(refusal, m.key, std::move(m.value));
      put_member(refusal, "state", json::Value::string(ticket->state));
      queued = true;
    }
  }
  PoolRefusal line;
  line.at = now;
  line.board = board;
  line.lane = effective;
  line.queued = queued;
  record_pool_refusal(data_folder, line, now);
  save_queue_if_needed(data_folder, was_empty, tickets);
  return Refused{sorted_json(std::move(refusal.members()))};
}

DiskFloorDecision check_disk_floor(const std::filesystem::path& data_folder, bool board,
                                   const std::optional<std::string>& lane,
                                   const std::optional<std::string>& protected_folder,
                                   const std::optional<std::string>& group_folder, const Clock& clock,
                                   const std::optional<StartRequest>& request) {
  bool protected_start = false;
  if (protected_folder) {
    const ProtectedRegistry registry =
        load_protected_registry(protected_registry_path(), clock);
    protected_start = is_protected(registry, *protected_folder);
  }
  if (const std::optional<DiskSpace> space = disk_space(data_folder.string())) {
    double floor = round_two(std::min(static_cast<double>(space->total) / 1e9 * 0.1, 14.0));
    if (auto setting = load_disk_floor(data_folder)) floor = std::max(*setting, 0.0);
    const double free = round_two(static_cast<double>(space->available) / 1e9);
    if (floor > 0 && free < floor) {
      if (protected_start) {
        log_event("disk_floor", {{"outcome", "warned"}});
      } else {
        log_event("disk_floor", {{"outcome", "refused"}, {"start", board ? "board" : "interactive"}});
        return DiskRefused{sorted_json({{"floor_gb", json::Value::floating(floor)},
                                        {"free_gb", json::Value::floating(free)},
                                        {"reason", json::Value::string("disk_low")}})};
      }
    }
  }
  Admission admitted = admit_start(data_folder, board, protected_start ? std::optional<std::string>("protected") : lane,
                                   request, start_group_context(data_folder, group_folder), clock);
  return std::visit([](auto&& a) -> DiskFloorDecision { return std::move(a); }, std::move(admitted));
}

}  // namespace lanternwick
