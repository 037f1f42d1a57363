// The start queue "start-queue.json": tickets of starts that wait for a slot, their order (lane
// rank, priority, time, id), the sweep that takes lapsed ready places back and expires and prunes
// tickets, a ticket's view and the queue summary of the capacity status. At most 64 tickets are
// active ("waiting" or "ready"); a ready ticket holds a board-pool reservation for 600 s.
// Thread-safety: no state. Callers that load, change and save hold the board-pool lock across
// the whole exchange; `queue_summary` reads without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr size_t kMaxActiveTickets = 64;
inline constexpr char kRequestIdMessage[] =
    "Give the request id as 1 to 128 letters, digits, dots, colons, dashes or underscores.";

struct Ticket {
  std::string id;
  std::optional<std::string> request_id;
  std::optional<std::string> key;
  std::string lane;
  bool board = false;
  uint8_t priority = 0;
  int64_t at = 0;
  int64_t expires_at = 0;
  std::string state;  // "waiting", "ready", "started", "expired"
  std::optional<int64_t> ready_at;
  std::optional<std::string> pending;
  bool requeued = false;
  std::optional<int64_t> ended_at;
  std::optional<uint32_t> pid;
};

struct QueueRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> key;
  int64_t minutes = 360;
  uint8_t priority = 0;
};

bool ticket_active(const Ticket& t);

std::vector<Ticket> load_start_queue(const std::filesystem::path& data_folder);
void save_start_queue(const std::filesystem::path& data_folder, const std::vector<Ticket>& tickets);

Ticket new_ticket(const QueueRequest& request, const std::string& lane, bool board, int64_t now);
const Ticket* find_active_ticket(const std::vector<Ticket>& tickets, const QueueRequest& request);
bool lane_has_other_ticket(const std::vector<Ticket>& tickets, std::string_view lane,
                           const std::optional<std::string>& leave_out);
Result<std::string> check_request_id(std::string_view id);

std::vector<const Ticket*> active_tickets_in_order(const std::vector<Ticket>& tickets);

struct SweepOutcome {
  std::vector<Ticket> expired;
  std::vector<std::string> requeued;
};
SweepOutcome sweep_start_queue(std::vector<Ticket>& tickets, const std::vector<std::string>& live_reservations,
                               int64_t now);

json::Value ticket_view(const std::vector<Ticket>& tickets, const Ticket& ticket, int64_t now);

// The "queue" member of the capacity status: waiting, ready, longest wait, per-lane counts, max.
json::Value queue_summary(const std::vector<Ticket>& tickets, int64_t now);

}  // namespace lanternwick
