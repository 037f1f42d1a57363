// Admission of a start that the program makes by itself or for the task board: whether it may
// take a slot of the session limit now, must wait in the start queue with a ticket, or is
// refused; and the disk floor check in front of it. Admission reads the session limit and the
// lane floors, then holds "board-pool.lock" while it scans the agents, counts, sweeps the queue,
// checks group limits, lanes and the board's share, and either adds a reservation or refuses
// (a ticket when the start asked to wait, a line in "pool-refusals.json").
// Thread-safety: no state; runs on the caller's thread (a blocking one). A caller drops its
// `BoardReservation` only after `admit_start` returned, never while it holds the lock itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/start_queue.h"
#include "runtime/sessions/capacity_status.h"

namespace lanternwick {

struct TicketClaim {
  std::string ticket;
};

struct WaitRequest {
  QueueRequest request;
  bool queue = false;
  bool deferred = false;
};

using StartRequest = std::variant<TicketClaim, WaitRequest>;

struct Admitted {
  BoardReservation reservation;
  bool board = false;
};
struct Unlimited {};
struct Refused {
  json::Value refusal;
};
struct DiskRefused {
  json::Value detail;  // {"floor_gb","free_gb","reason":"disk_low"}
};

using Admission = std::variant<Admitted, Unlimited, Refused>;

// The admission's time is `clock`'s reading once the board-pool lock is held.
Admission admit_start(const std::filesystem::path& data_folder, bool board, const std::optional<std::string>& lane,
                      const std::optional<StartRequest>& request, const std::optional<GroupsContext>& groups,
                      const Clock& clock);

using DiskFloorDecision = std::variant<Admitted, Unlimited, Refused, DiskRefused>;

// The disk floor, then admission (of `request` when given). A protected folder (one a member of the
// registry names, or the built-in protected folder; an untrusted registry names none) is let
// through below the floor (logged "warned") and admitted in the lane "protected". The registry is
// read, and the start admitted, at `clock`'s time.
DiskFloorDecision check_disk_floor(const std::filesystem::path& data_folder, bool board,
                                   const std::optional<std::string>& lane,
                                   const std::optional<std::string>& protected_folder,
                                   const std::optional<std::string>& group_folder, const Clock& clock,
                                   const std::optional<StartRequest>& request = std::nullopt);

// Hands a ready ticket's reservation to the start. REQUIRES: the board-pool lock is held.
std::variant<BoardReservation, json::Value> claim_ready_ticket(const std::filesystem::path& data_folder,
                                                               std::vector<Pending>& pending,
                                                               std::vector<Ticket>& tickets, const std::string& ticket,
                                                               bool board, const std::vector<std::string>& groups,
                                                               int64_t now, const Clock& clock);

}  // namespace lanternwick
