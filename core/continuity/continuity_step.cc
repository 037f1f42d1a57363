#include "core/continuity/continuity_step.h"

#include <algorithm>
#include <compare>
#include <limits>

namespace lanternwick::continuity {
namespace {

bool has(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool serves(const StepSeat& seat, const std::string& group) { return has(seat.serves, group); }

bool held(const StepContext& c, Rung rung) { return std::find(c.held.begin(), c.held.end(), rung) != c.held.end(); }

bool same_side(const StepSeat& a, const StepSeat& b) { return a.machine == b.machine; }

bool context_refuses(const StepContext& c, const StepSeat& seat) {
  if (!c.group_context) return false;
  return describe_outside_context(ContextNames{seat.contexts, seat.isolated}, *c.group_context).has_value();
}

bool is_protected(const StepContext& c, const StepSeat& seat) {
  if (c.protected_groups.contains(seat.group)) return true;
  return std::any_of(seat.serves.begin(), seat.serves.end(),
                     [&](const std::string& g) { return c.protected_groups.contains(g); });
}

// The candidate's own group keeps a seat with room on its side.
bool keeps_one(const StepContext& c, const StepSeat& candidate) {
  return std::any_of(c.seats.begin(), c.seats.end(), [&](const StepSeat& other) {
    return other.account != candidate.account && same_side(other, candidate) && other.room &&
           (other.group == candidate.group || serves(other, candidate.group));
  });
}

void put(json::Value::Members& m, const char* key, const std::optional<std::string>& text) {
  if (text) m.push_back({key, json::Value::string(*text)});
}

json::Value optional_time(const std::optional<int64_t>& t) {
  return t ? json::Value::signed_integer(*t) : json::Value::null();
}

std::vector<std::string> texts_of(const json::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const json::Value& item : value->items()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

bool is_group_sibling(const StepSeat& seat, const StepSeat& other) {
  return other.account != seat.account && same_side(seat, other) &&
         (other.group == seat.group || serves(other, seat.group));
}

std::variant<StepSeat, std::string> find_lender(const StepContext& c, bool elsewhere) {
  std::vector<const StepSeat*> left;
  for (const StepSeat& s : c.seats) {
    if (s.machine.has_value() == elsewhere && !serves(s, c.group) && s.room) left.push_back(&s);
  }
  if (left.empty()) return std::string(elsewhere ? "no_room_elsewhere" : "no_room_here");
  std::erase_if(left, [&](const StepSeat* s) { return context_refuses(c, *s); });
  if (left.empty()) return std::string("no_seat_in_context");
  if (c.protected_unread) return std::string("protected_unread");
  std::erase_if(left, [&](const StepSeat* s) { return is_protected(c, *s); });
  if (left.empty()) return std::string("protected_only");
  std::erase_if(left, [](const StepSeat* s) { return !s->movable; });
  if (left.empty()) return std::string("not_movable");
  std::erase_if(left, [&](const StepSeat* s) { return !keeps_one(c, *s); });
  if (left.empty()) return std::string("lender_keeps_none");
  const StepSeat* best = left.front();
  auto used = [](const StepSeat* s) { return s->used_percent.value_or(std::numeric_limits<double>::max()); };
  for (const StepSeat* s : left) {
    const std::strong_ordering order = std::strong_order(used(s), used(best));
    if (order < 0 || (order == 0 && s->account < best->account)) best = s;
  }
  return *best;
}

std::optional<int64_t> seat_back_at(const StepContext& c, const StepSeat& seat) {
  if (!seat.machine && serves(seat, c.group)) return seat.free_at;
  if (context_refuses(c, seat) || !seat.movable || c.protected_unread || is_protected(c, seat) || !seat.free_at) {
    return std::nullopt;
  }
  std::optional<int64_t> sibling;
  for (const StepSeat& other : c.seats) {
    if (!is_group_sibling(seat, other) || (!other.room && !other.free_at)) continue;
    const int64_t t = other.room ? std::numeric_limits<int64_t>::min() : *other.free_at;
    sibling = sibling ? std::min(*sibling, t) : t;
  }
  if (!sibling) return std::nullopt;
  return std::max(*seat.free_at, *sibling);
}

ContinuityStep choose_continuity_step(const StepContext& c) {
  ContinuityStep step;
  for (const StepSeat& s : c.seats) {
    if (!s.machine && serves(s, c.group) && s.room) {
      step.rung = Rung::same_group;
      return step;
    }
  }
  step.skipped.push_back({Rung::same_group, "no_room"});
  auto here = find_lender(c, false);
  if (const StepSeat* seat = std::get_if<StepSeat>(&here)) {
    step.rung = Rung::lend;
    step.account = seat->account;
    step.from = seat->group;
    return step;
  }
  step.skipped.push_back({Rung::lend, std::get<std::string>(here)});
  auto elsewhere = find_lender(c, true);
  if (const StepSeat* seat = std::get_if<StepSeat>(&elsewhere)) {
    if (!held(c, Rung::move)) {
      step.rung = Rung::move;
      step.account = seat->account;
      step.from = seat->group;
      step.machine = seat->machine;
      return step;
    }
    step.skipped.push_back({Rung::move, "move_not_driven"});
    step.holds.push_back({Rung::move, "move_not_driven", seat->account, seat->group, seat->machine, std::nullopt,
                          kMovePrerequisite});
  } else {
    step.skipped.push_back({Rung::move, std::get<std::string>(elsewhere)});
  }
  if (!c.engine) {
    step.skipped.push_back({Rung::engine, "no_subscription_engine"});
  } else if (held(c, Rung::engine)) {
    step.skipped.push_back({Rung::engine, "engine_not_driven"});
    step.holds.push_back({Rung::engine, "engine_not_driven", std::nullopt, std::nullopt, std::nullopt, c.engine,
                          kEnginePrerequisite});
  } else {
    step.rung = Rung::engine;
    step.engine = c.engine;
    return step;
  }
  step.rung = Rung::wait;
  for (const StepSeat& s : c.seats) {
    if (std::optional<int64_t> t = seat_back_at(c, s)) {
      step.earliest_reset = step.earliest_reset ? std::min(*step.earliest_reset, *t) : *t;
    }
  }
  return step;
}

json::Value skipped_to_json(const std::vector<SkippedRung>& skipped) {
  json::Value list = json::Value::array();
  for (const SkippedRung& s : skipped) {
    list.items().push_back(json::Value::object({{"rung", rung_to_json(s.rung)}, {"why", json::Value::string(s.why)}}));
  }
  return list;
}

json::Value step_to_json(const ContinuityStep& step) {
  json::Value::Members m;
  put(m, "account", step.account);
  m.push_back({"earliest_reset", optional_time(step.earliest_reset)});
  put(m, "engine", step.engine);
  put(m, "from", step.from);
  if (!step.holds.empty()) {
    json::Value holds = json::Value::array();
    for (const StepHold& h : step.holds) {
      json::Value::Members hm;
      put(hm, "account", h.account);
      hm.push_back({"code", json::Value::string(h.code)});
      put(hm, "engine", h.engine);
      put(hm, "from", h.from);
      put(hm, "machine", h.machine);
      hm.push_back({"prerequisite", json::Value::string(h.prerequisite)});
      holds.items().push_back(json::Value::object(std::move(hm)));
      json_map_insert_rung(holds.items().back(), h.rung);
    }
    m.push_back({"holds", std::move(holds)});
  }
  put(m, "machine", step.machine);
  json::Value answer = json::Value::object(std::move(m));
  json_map_insert_rung(answer, step.rung);
  json::put_member(answer, "skipped", skipped_to_json(step.skipped));
  return answer;
}

StepSeat read_step_seat(const json::Value& element) {
  StepSeat seat;
  seat.contexts = {"personal"};
  if (!element.is_object()) {
    seat.serves = {seat.group};
    return seat;
  }
  auto text = [&](std::string_view key) -> const std::string* {
    const json::Value* v = element.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  auto flag = [&](std::string_view key, bool fallback) {
    const json::Value* v = element.find(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
  };
  if (const std::string* a = text("account")) seat.account = *a;
  if (const std::string* g = text("group")) seat.group = *g;
  if (const std::string* machine = text("machine")) seat.machine = *machine;
  if (std::vector<std::string> contexts = texts_of(element.find("contexts")); !contexts.empty()) seat.contexts = contexts;
  seat.isolated = texts_of(element.find("isolated"));
  seat.serves = texts_of(element.find("serves"));
  if (seat.serves.empty() && !seat.machine) seat.serves = {seat.group};
  seat.room = flag("room", false);
  if (const json::Value* f = element.find("free_at"); f && f->is_integer()) {
    int64_t t = 0;
    if (f->get_i64(t)) seat.free_at = t;
  }
  if (const json::Value* u = element.find("used_percent"); u && u->is_number()) {
    double d = 0;
    if (u->get_double(d)) seat.used_percent = d;
  }
  seat.movable = flag("movable", true);
  return seat;
}

}  // namespace lanternwick::continuity
