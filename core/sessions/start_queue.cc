#include "core/sessions/start_queue.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/capacity_json.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr char kQueueFile[] = "start-queue.json";
constexpr uint64_t kQueueLimit = 524'288;
constexpr int64_t kReadySeconds = 600;
constexpr int64_t kEndedKeptSeconds = 86'400;

constexpr std::array<std::string_view, 14> kFields = {"id",       "request_id", "key",      "lane",     "board",
                                                      "priority", "at",         "expires_at", "state",  "ready_at",
                                                      "pending",  "requeued",   "ended_at", "pid"};

// later - earlier held to the 64-bit range: a ticket's times are whatever the file holds.
int64_t seconds_between(int64_t later, int64_t earlier) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(later, earlier, &out)) return out;
  return later > earlier ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// When the ready place made at `ready_at` lapses (the largest time for one made at the end of time).
int64_t ready_until(int64_t ready_at) {
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  return ready_at > kLast - kReadySeconds ? kLast : ready_at + kReadySeconds;
}

int lane_rank(std::string_view lane) {
  constexpr std::array<std::string_view, 5> kRanks = {"protected", "hotfix", "orvane", "other", "research"};
  for (size_t i = 0; i < kRanks.size(); ++i) {
    if (kRanks[i] == lane) return static_cast<int>(i);
  }
  return 5;
}

bool text_of(const json::Value* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool opt_text(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool opt_i64(const json::Value* v, std::optional<int64_t>& out) {
  if (v == nullptr) return true;
  out = json_i64(*v);
  return out.has_value();
}

// The array form gives all fourteen values, and only the optional fields may be null: a
// priority or a requeued mark that is null is no number or boolean.
bool breaks_ticket_shape(const json::Value& v) {
  if (v.is_array()) {
    return v.items().size() != kFields.size() || v.items()[5].is_null() || v.items()[11].is_null();
  }
  for (std::string_view key : {"priority", "requeued"}) {
    const json::Value* x = v.find(key);
    if (x != nullptr && x->is_null()) return true;
  }
  return false;
}

std::optional<Ticket> ticket_of(const json::Value& v) {
  auto f = record_fields(v, kFields);
  if (!f || breaks_ticket_shape(v)) return std::nullopt;
  const auto& x = *f;
  Ticket t;
  if (!text_of(x[0], t.id) || !opt_text(x[1], t.request_id) || !opt_text(x[2], t.key) || !text_of(x[3], t.lane)) {
    return std::nullopt;
  }
  if (x[4] == nullptr || !x[4]->is_bool()) return std::nullopt;
  t.board = x[4]->as_bool();
  if (x[5] != nullptr) {
    auto p = json_u32(*x[5]);
    if (!p || *p > 255) return std::nullopt;
    t.priority = static_cast<uint8_t>(*p);
  }
  std::optional<int64_t> at, expires;
  if (x[6] == nullptr || x[7] == nullptr || !opt_i64(x[6], at) || !opt_i64(x[7], expires)) return std::nullopt;
  t.at = *at;
  t.expires_at = *expires;
  if (!text_of(x[8], t.state) || !opt_i64(x[9], t.ready_at) || !opt_text(x[10], t.pending)) return std::nullopt;
  if (x[11] != nullptr) {
    if (!x[11]->is_bool()) return std::nullopt;
    t.requeued = x[11]->as_bool();
  }
  if (!opt_i64(x[12], t.ended_at)) return std::nullopt;
  if (x[13] != nullptr && !(t.pid = json_u32(*x[13]))) return std::nullopt;
  return t;
}

json::Value ticket_json(const Ticket& t) {
  json::Value::Members m = {{"id", json::Value::string(t.id)}};
  if (t.request_id) m.push_back({"request_id", json::Value::string(*t.request_id)});
  if (t.key) m.push_back({"key", json::Value::string(*t.key)});
  m.push_back({"lane", json::Value::string(t.lane)});
  m.push_back({"board", json::Value::boolean(t.board)});
  m.push_back({"priority", json::Value::unsigned_integer(t.priority)});
  m.push_back({"at", json::Value::signed_integer(t.at)});
  m.push_back({"expires_at", json::Value::signed_integer(t.expires_at)});
  m.push_back({"state", json::Value::string(t.state)});
  if (t.ready_at) m.push_back({"ready_at", json::Value::signed_integer(*t.ready_at)});
  if (t.pending) m.push_back({"pending", json::Value::string(*t.pending)});
  m.push_back({"requeued", json::Value::boolean(t.requeued)});
  if (t.ended_at) m.push_back({"ended_at", json::Value::signed_integer(*t.ended_at)});
  if (t.pid) m.push_back({"pid", json::Value::unsigned_integer(*t.pid)});
  return json::Value::object(std::move(m));
}

}  // namespace

bool ticket_active(const Ticket& t) { return t.state == "ready" || t.state == "waiting"; }

std::vector<Ticket> load_start_queue(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / kQueueFile).string();
  if (!platform::link_status(path).ok()) return {};
  auto bytes = read_private_file(path, kQueueLimit);
  if (!bytes.ok()) return {};
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_array()) return {};
  std::vector<Ticket> out;
  for (const json::Value& item : value->items()) {
    auto t = ticket_of(item);
    if (!t) return {};
    out.push_back(std::move(*t));
  }
  return out;
}

void save_start_queue(const std::filesystem::path& data_folder, const std::vector<Ticket>& tickets) {
  const std::string path = (data_folder / kQueueFile).string();
  if (tickets.empty()) {
    (void)platform::remove_file(path);
    return;
  }
  json::Value::Items items;
  for (const Ticket& t : tickets) items.push_back(ticket_json(t));
  (void)write_private_file(path, json::write_value(json::Value::array(std::move(items))));
}

Ticket new_ticket(const QueueRequest& request, const std::string& lane, bool board, int64_t now) {
  Ticket t;
  auto id = new_uuid_v4();
  t.id = id.ok() ? *id : std::string();
  if (request.request_id) {
    t.request_id = request.request_id;
  } else if (request.key) {
    t.key = request.key;
  }
  t.lane = lane;
  t.board = board;
  t.priority = std::min<uint8_t>(request.priority, 9);
  const int64_t minutes = std::clamp<int64_t>(request.minutes, 1, 1440);
  t.at = now;
  t.expires_at = now + 60 * minutes;
  t.state = "waiting";
  return t;
}

const Ticket* find_active_ticket(const std::vector<Ticket>& tickets, const QueueRequest& request) {
  for (const Ticket& t : tickets) {
    if (!ticket_active(t)) continue;
    if (request.request_id) {
      if (t.request_id == request.request_id) return &t;
    } else if (request.key) {
      if (!t.request_id && t.key == request.key) return &t;
    }
  }
  return nullptr;
}

bool lane_has_other_ticket(const std::vector<Ticket>& tickets, std::string_view lane,
                           const std::optional<std::string>& leave_out) {
  for (const Ticket& t : tickets) {
    if (ticket_active(t) && t.lane == lane && (!leave_out || t.id != *leave_out)) return true;
  }
  return false;
}

Result<std::string> check_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return Error{kRequestIdMessage};
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-' || c == '_';
    if (!ok) return Error{kRequestIdMessage};
  }
  return std::string(id);
}

std::vector<const Ticket*> active_tickets_in_order(const std::vector<Ticket>& tickets) {
  std::vector<const Ticket*> out;
  for (const Ticket& t : tickets) {
    if (ticket_active(t)) out.push_back(&t);
  }
  std::stable_sort(out.begin(), out.end(), [](const Ticket* a, const Ticket* b) {
    const int ra = lane_rank(a->lane), rb = lane_rank(b->lane);
    if (ra != rb) return ra < rb;
    if (a->priority != b->priority) return a->priority > b->priority;
    if (a->at != b->at) return a->at < b->at;
    return a->id < b->id;
  });
  return out;
}

SweepOutcome sweep_start_queue(std::vector<Ticket>& tickets, const std::vector<std::string>& live_reservations,
                               int64_t now) {
  SweepOutcome out;
  auto expire = [&](Ticket& t) {
    t.state = "expired";
    t.ended_at = now;
    out.expired.push_back(t);
  };
  for (Ticket& t : tickets) {
    if (t.state == "ready") {
      const bool holds = t.pending && t.ready_at && seconds_between(now, *t.ready_at) < kReadySeconds &&
                         std::find(live_reservations.begin(), live_reservations.end(), *t.pending) !=
                             live_reservations.end();
      if (holds) continue;
      if (t.requeued || now >= t.expires_at) {
        expire(t);
      } else {
        t.state = "waiting";
        t.requeued = true;
        t.ready_at.reset();
        t.pending.reset();
        out.requeued.push_back(t.id);
      }
    } else if (t.state == "waiting" && now >= t.expires_at) {
      expire(t);
    }
  }
  std::erase_if(tickets, [&](const Ticket& t) {
    return !ticket_active(t) && !(t.ended_at && seconds_between(now, *t.ended_at) < kEndedKeptSeconds);
  });
  return out;
}

json::Value ticket_view(const std::vector<Ticket>& tickets, const Ticket& ticket, int64_t now) {
  json::Value position;
  const auto order = active_tickets_in_order(tickets);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i]->id == ticket.id) {
      position = json::Value::unsigned_integer(i + 1);
      break;
    }
  }
  const int64_t waited = std::max<int64_t>(seconds_between(ticket.ended_at ? *ticket.ended_at : now, ticket.at), 0);
  return sorted_json({
      {"ticket", json::Value::string(ticket.id)},
      {"request_id", ticket.request_id ? json::Value::string(*ticket.request_id) : json::Value()},
      {"state", json::Value::string(ticket.state)},
      {"lane", json::Value::string(ticket.lane)},
      {"board", json::Value::boolean(ticket.board)},
      {"priority", json::Value::unsigned_integer(ticket.priority)},
      {"position", std::move(position)},
      {"waited_seconds", json::Value::signed_integer(waited)},
      {"queued_at", json::Value::signed_integer(ticket.at)},
      {"expires_at", json::Value::signed_integer(ticket.expires_at)},
      {"ready_at", json_opt_i64(ticket.ready_at)},
      {"ready_until", ticket.ready_at ? json::Value::signed_integer(ready_until(*ticket.ready_at)) : json::Value()},
      {"ended_at", json_opt_i64(ticket.ended_at)},
      {"pid", json_opt_u32(ticket.pid)},
  });
}

json::Value queue_summary(const std::vector<Ticket>& tickets, int64_t now) {
  uint64_t waiting = 0, ready = 0;
  int64_t longest = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> lanes;
  for (const Ticket& t : tickets) {
    if (!ticket_active(t)) continue;
    auto& lane = lanes[t.lane];
    if (t.state == "waiting") {
      ++waiting;
      ++lane.first;
    } else {
      ++ready;
      ++lane.second;
    }
    longest = std::max(longest, seconds_between(now, t.at));
  }
  json::Value::Members lane_members;
  for (const auto& entry : lanes) {
    lane_members.push_back({entry.first, sorted_json({{"waiting", json::Value::unsigned_integer(entry.second.first)},
                                                      {"ready", json::Value::unsigned_integer(entry.second.second)}})});
  }
  return sorted_json({{"waiting", json::Value::unsigned_integer(waiting)},
                      {"ready", json::Value::unsigned_integer(ready)},
                      {"longest_wait_seconds", json::Value::signed_integer(std::max<int64_t>(longest, 0))},
                      {"lanes", json::Value::object(std::move(lane_members))},
                      {"max", json::Value::unsigned_integer(kMaxActiveTickets)}});
}

}  // namespace lanternwick
