#include "core/sessions/lane_floors.h"

#include <algorithm>
#include <array>

#include "base/json/json_reader.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/log/event_log.h"
#include "core/sessions/capacity_json.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 5> kLanes = {"other", "hotfix", "orvane", "research", "protected"};

Mutex& outcome_mutex() {
  static Mutex m;
  return m;
}
std::optional<std::string>& kept_outcome() {
  static std::optional<std::string> word;
  return word;
}

LaneFloorsRead failed(std::string word) {
  LaneFloorsRead r;
  r.state = LaneFloorsRead::State::failed;
  r.word = std::move(word);
  return r;
}

// A non-negative JSON integer (no fraction, no exponent) within `max`.
std::optional<uint32_t> whole_within(const json::Value& v, uint32_t max) {
  auto n = json_u32(v);
  if (!n || *n > max) return std::nullopt;
  return n;
}

bool non_blank(const json::Value& v) { return v.is_string() && !trim_ascii_space(v.as_string()).empty(); }

// One entry, or none when it breaks a rule.
std::optional<LaneFloor> lane_entry(const json::Value& e) {
  if (!e.is_object() || has_repeated_key(e)) return std::nullopt;
  LaneFloor f;
  const json::Value* lane = e.find("lane");
  if (lane == nullptr || !non_blank(*lane)) return std::nullopt;
  f.lane = lane->as_string();
  if (const json::Value* v = e.find("floor_percent"); v != nullptr && !v->is_null()) {
    auto n = whole_within(*v, 100);
    if (!n) return std::nullopt;
    f.floor_percent = *n;
  }
  if (const json::Value* v = e.find("cap_percent"); v != nullptr && !v->is_null()) {
    auto n = whole_within(*v, 100);
    if (!n || *n < 1) return std::nullopt;
    f.cap_percent = *n;
  }
  if (f.cap_percent && *f.cap_percent < f.floor_percent) return std::nullopt;
  if (const json::Value* v = e.find("slots"); v != nullptr && !v->is_null()) {
    auto n = whole_within(*v, 500);
    if (!n) return std::nullopt;
    f.slots = *n;
  }
  if (const json::Value* v = e.find("protected"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    f.is_protected = v->as_bool();
  }
  if (const json::Value* v = e.find("classes"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const json::Value& c : v->items()) {
      if (!non_blank(c)) return std::nullopt;
      f.classes.push_back(c.as_string());
    }
  }
  return f;
}

void note_outcome(const std::string& word) {
  bool changed = false;
  {
    MutexLock lock(outcome_mutex());
    if (kept_outcome() != word) {
      kept_outcome() = word;
      changed = true;
    }
  }
  if (changed) log_event("lane_floors", {{"outcome", word}});
}

}  // namespace

bool is_known_lane(std::string_view lane) {
  return std::find(kLanes.begin(), kLanes.end(), lane) != kLanes.end();
}

void keep_known_lanes(std::vector<LaneFloor>& floors) {
  std::erase_if(floors, [](const LaneFloor& f) { return !is_known_lane(f.lane); });
}

std::string lane_floors_path(const platform::EnvLookup& env) {
  if (auto given = env("ORVANE_LANE_FLOORS"); given && !given->empty()) return *given;
  if (platform::file_status(kMachineLaneFloorsPath).ok()) return kMachineLaneFloorsPath;
  if (auto home = env("HOME"); home && !home->empty()) {
    return (std::filesystem::path(*home) / ".config/orvane/lane-floors.json").string();
  }
  return kMachineLaneFloorsPath;
}

LaneFloorsRead parse_lane_floors(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value.ok()) return failed("lane-floors-not-json");
  if (!value->is_object() || has_repeated_key(*value)) return failed("lane-floors-schema");
  const json::Value* schema = value->find("schema");
  const json::Value* lanes = value->find("lanes");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != "lane-floors/1" || lanes == nullptr ||
      !lanes->is_array()) {
    return failed("lane-floors-schema");
  }
  LaneFloorsRead r;
  uint64_t floor_sum = 0;
  for (const json::Value& e : lanes->items()) {
    auto entry = lane_entry(e);
    if (!entry) return failed("lane-floors-lane");
    for (const LaneFloor& earlier : r.floors) {
      if (earlier.lane == entry->lane) return failed("lane-floors-lane");
    }
    floor_sum += entry->floor_percent;
    r.floors.push_back(std::move(*entry));
  }
  if (floor_sum > 100) return failed("lane-floors-lane");
  keep_known_lanes(r.floors);
  if (const json::Value* revision = value->find("revision"); revision != nullptr) r.revision = json_i64(*revision);
  r.state = LaneFloorsRead::State::read;
  r.word = "read";
  return r;
}

LaneFloorsRead load_lane_floors(const platform::EnvLookup& env) {
  const std::string path = lane_floors_path(env);
  LaneFloorsRead r;
  auto bytes = read_regular_file_within(path, kLaneFloorsLimit, true);
  if (!bytes.ok()) {
    r = bytes.code() == "missing" ? LaneFloorsRead{LaneFloorsRead::State::absent, "absent", {}, {}}
                                  : failed("lane-floors-unreadable");
  } else {
    r = parse_lane_floors(*bytes);
  }
  note_outcome(r.word);
  return r;
}

std::optional<std::string> last_lane_floors_outcome() {
  MutexLock lock(outcome_mutex());
  return kept_outcome();
}

}  // namespace lanternwick
