#include "runtime/sessions/pool_hours.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <set>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/unix_time.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/capacity_json.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr int64_t kHour = 3600;
constexpr uint64_t kOpenLimit = 65'536;
constexpr uint64_t kJournalLimit = 4'194'304;
constexpr size_t kJournalLines = 720;

struct Open {
  int64_t hour = 0;
  std::optional<uint64_t> cap;
  std::optional<uint64_t> stream_share;
  uint64_t used_max = 0;
  uint64_t used_last = 0;
  uint64_t outside_max = 0;
  std::map<std::string, uint64_t> lanes_max;
  std::map<std::string, uint64_t> lanes_last;
  uint64_t waiting = 0;
  uint64_t ready = 0;
  uint64_t longest_wait_seconds = 0;
  uint64_t promoted = 0;
  uint64_t expired = 0;
  uint64_t requeued = 0;
  uint64_t samples = 0;
  bool degraded = false;
  bool same_but_samples(const Open& o) const {
    return hour == o.hour && cap == o.cap && stream_share == o.stream_share && used_max == o.used_max &&
           used_last == o.used_last && outside_max == o.outside_max && lanes_max == o.lanes_max &&
           lanes_last == o.lanes_last && waiting == o.waiting && ready == o.ready &&
           longest_wait_seconds == o.longest_wait_seconds && promoted == o.promoted && expired == o.expired &&
           requeued == o.requeued && degraded == o.degraded;
  }
};

constexpr std::array<std::string_view, 16> kFields = {
    "hour",    "cap",   "stream_share",         "used_max", "used_last", "outside_max", "lanes_max", "lanes_last",
    "waiting", "ready", "longest_wait_seconds", "promoted", "expired",   "requeued",    "samples",   "degraded"};

struct State {
  std::optional<Open> open;
  std::string folder;
};

Mutex& hours_mutex() {
  static Mutex m;
  return m;
}
State& state() {
  static State s;
  return s;
}
std::atomic<int64_t>& last_sample_at() {
  static std::atomic<int64_t> at{std::numeric_limits<int64_t>::min()};
  return at;
}

int64_t hour_of(int64_t t) {
  int64_t q = t / kHour;
  if (t % kHour < 0) --q;
  return q * kHour;
}

json::Value lane_map_json(const std::map<std::string, uint64_t>& m) {
  json::Value::Members out;
  for (const auto& e : m) out.push_back({e.first, json::Value::unsigned_integer(e.second)});
  return json::Value::object(std::move(out));
}

json::Value opt_u64(const std::optional<uint64_t>& v) { return v ? json::Value::unsigned_integer(*v) : json::Value(); }

std::string open_text(const Open& o) {
  return json::write_value(json::Value::object({{"hour", json::Value::signed_integer(o.hour)},
                                                {"cap", opt_u64(o.cap)},
                                                {"stream_share", opt_u64(o.stream_share)},
                                                {"used_max", json::Value::unsigned_integer(o.used_max)},
                                                {"used_last", json::Value::unsigned_integer(o.used_last)},
                                                {"outside_max", json::Value::unsigned_integer(o.outside_max)},
                                                {"lanes_max", lane_map_json(o.lanes_max)},
                                                {"lanes_last", lane_map_json(o.lanes_last)},
                                                {"waiting", json::Value::unsigned_integer(o.waiting)},
                                                {"ready", json::Value::unsigned_integer(o.ready)},
                                                {"longest_wait_seconds", json::Value::unsigned_integer(o.longest_wait_seconds)},
                                                {"promoted", json::Value::unsigned_integer(o.promoted)},
                                                {"expired", json::Value::unsigned_integer(o.expired)},
                                                {"requeued", json::Value::unsigned_integer(o.requeued)},
                                                {"samples", json::Value::unsigned_integer(o.samples)},
                                                {"degraded", json::Value::boolean(o.degraded)}}));
}

std::optional<std::map<std::string, uint64_t>> lane_map_of(const json::Value* v) {
  if (v == nullptr || !v->is_object() || has_repeated_key(*v)) return std::nullopt;
  std::map<std::string, uint64_t> out;
  for (const json::Member& m : v->members()) {
    auto n = json_u64(m.value);
    if (!n) return std::nullopt;
    out[m.key] = *n;
  }
  return out;
}

std::optional<Open> load_open(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / "pool-hours-open.json").string();
  if (!platform::link_status(path).ok()) return std::nullopt;
  auto bytes = read_private_file(path, kOpenLimit);
  if (!bytes.ok()) return std::nullopt;
  auto value = json::read_strict(*bytes);
  if (!value.ok()) return std::nullopt;
  auto f = record_fields(*value, kFields);
  if (!f) return std::nullopt;
  const auto& x = *f;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == nullptr && i != 1 && i != 2) return std::nullopt;
  }
  Open o;
  auto hour = json_i64(*x[0]);
  if (!hour) return std::nullopt;
  o.hour = *hour;
  if (x[1] != nullptr && !(o.cap = json_u64(*x[1]))) return std::nullopt;
  if (x[2] != nullptr && !(o.stream_share = json_u64(*x[2]))) return std::nullopt;
  uint64_t* numbers[] = {&o.used_max, &o.used_last, &o.outside_max};
  for (size_t i = 0; i < 3; ++i) {
    auto n = json_u64(*x[3 + i]);
    if (!n) return std::nullopt;
    *numbers[i] = *n;
  }
  auto lanes_max = lane_map_of(x[6]);
  auto lanes_last = lane_map_of(x[7]);
  if (!lanes_max || !lanes_last) return std::nullopt;
  o.lanes_max = std::move(*lanes_max);
  o.lanes_last = std::move(*lanes_last);
  uint64_t* rest[] = {&o.waiting, &o.ready, &o.longest_wait_seconds, &o.promoted, &o.expired, &o.requeued, &o.samples};
  for (size_t i = 0; i < 7; ++i) {
    auto n = json_u64(*x[8 + i]);
    if (!n) return std::nullopt;
    *rest[i] = *n;
  }
  if (!x[15]->is_bool()) return std::nullopt;
  o.degraded = x[15]->as_bool();
  return o;
}

void fold(Open& o, const PoolHourSample& s) {
  o.cap = s.cap;
  o.stream_share = s.board_share;
  o.used_max = std::max(o.used_max, s.used);
  o.used_last = s.used;
  auto inside = s.lanes.find("orvane");
  const uint64_t in = inside == s.lanes.end() ? 0 : inside->second;
  o.outside_max = std::max(o.outside_max, s.used > in ? s.used - in : 0);
  for (const auto& lane : s.lanes) o.lanes_max[lane.first] = std::max(o.lanes_max[lane.first], lane.second);
  o.lanes_last = s.lanes;
  o.waiting = s.waiting;
  o.ready = s.ready;
  o.longest_wait_seconds = std::max(o.longest_wait_seconds, s.longest_wait_seconds);
  o.promoted += s.promoted;
  o.expired += s.expired;
  o.requeued += s.requeued;
  o.samples += 1;
  o.degraded = o.degraded || s.degraded;
}

json::Value hour_text(int64_t hour) {
  auto text = format_unix_time(hour);
  return text ? json::Value::string(*text) : json::Value();
}

json::Value hour_line(const Open& o, const std::vector<PoolRefusal>& refusals) {
  uint64_t over = 0, board = 0, interactive = 0, queued = 0;
  for (const PoolRefusal& r : refusals) {
    if (r.at < o.hour || r.at >= o.hour + kHour) continue;
    if (r.kind) {
      ++over;
    } else if (r.queued) {
      ++queued;
    } else if (r.board) {
      ++board;
    } else {
      ++interactive;
    }
  }
  std::set<std::string> names;
  for (const auto& e : o.lanes_max) names.insert(e.first);
  for (const auto& e : o.lanes_last) names.insert(e.first);
  json::Value::Members lanes;
  for (const std::string& name : names) {
    auto last = o.lanes_last.find(name);
    auto max = o.lanes_max.find(name);
    lanes.push_back({name, json::Value::object({{"last", json::Value::unsigned_integer(last == o.lanes_last.end() ? 0 : last->second)},
                                                {"max", json::Value::unsigned_integer(max == o.lanes_max.end() ? 0 : max->second)}})});
  }
  auto u = [](uint64_t n) { return json::Value::unsigned_integer(n); };
  return json::Value::object({
      {"cap", opt_u64(o.cap)},
      {"degraded", json::Value::boolean(o.degraded)},
      {"hour", hour_text(o.hour)},
      {"hour_unix", json::Value::signed_integer(o.hour)},
      {"lanes", json::Value::object(std::move(lanes))},
      {"outside_stream_max", u(o.outside_max)},
      {"over_cap_starts", u(over)},
      {"queue", json::Value::object({{"expired", u(o.expired)},
                                     {"longest_wait_seconds", u(o.longest_wait_seconds)},
                                     {"promoted", u(o.promoted)},
                                     {"queue_full", u(0)},
                                     {"ready", u(o.ready)},
                                     {"requeued", u(o.requeued)},
                                     {"waiting", u(o.waiting)}})},
      {"refused", json::Value::object({{"board", u(board)}, {"interactive", u(interactive)}, {"queued", u(queued)}})},
      {"samples", u(o.samples)},
      {"schema", json::Value::string("pool-hour/1")},
      {"stream_share", opt_u64(o.stream_share)},
      {"used", json::Value::object({{"last", u(o.used_last)}, {"max", u(o.used_max)}})},
  });
}

void close_hour(const std::filesystem::path& data_folder, const Open& o, int64_t current) {
  std::vector<std::string> lines;
  const std::string path = (data_folder / "pool-hours.jsonl").string();
  if (platform::link_status(path).ok()) {
    if (auto bytes = read_private_file(path, kJournalLimit); bytes.ok()) {
      const std::string text = utf8_lossy(*bytes);
      size_t start = 0;
      while (start < text.size()) {
        const size_t feed = text.find('\n', start);
        const size_t end = feed == std::string::npos ? text.size() : feed;
        std::string line = text.substr(start, end - start);
        // Only a line feed ends a line: text after the last one keeps its carriage return.
        if (feed != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t\r\v\f") != std::string::npos) lines.push_back(std::move(line));
        start = end + 1;
      }
    }
  }
  lines.push_back(json::write_value(hour_line(o, load_pool_refusals(data_folder))));
  for (int64_t h = std::max(o.hour + kHour, current - 48 * kHour); h < current; h += kHour) {
    lines.push_back(json::write_value(json::Value::object({{"gap", json::Value::boolean(true)},
                                                           {"hour", hour_text(h)},
                                                           {"hour_unix", json::Value::signed_integer(h)},
                                                           {"schema", json::Value::string("pool-hour/1")}})));
  }
  const size_t skip = lines.size() > kJournalLines ? lines.size() - kJournalLines : 0;
  std::string out;
  for (size_t i = skip; i < lines.size(); ++i) out += lines[i] + "\n";
  (void)write_private_file(path, out);
}

}  // namespace

int64_t last_pool_hour_sample_at() { return last_sample_at().load(std::memory_order_relaxed); }

void record_pool_hours(const std::filesystem::path& data_folder, const PoolHourSample& sample, int64_t now) {
  last_sample_at().store(now, std::memory_order_relaxed);
  MutexLock lock(hours_mutex());
  const int64_t current = hour_of(now);
  const std::string folder = utf8_lossy(data_folder.string());
  State& s = state();
  std::optional<Open> open;
  if (s.open && s.folder == folder) {
    open = s.open;
  } else {
    open = load_open(data_folder);
  }
  if (open && open->hour != current) {
    if (open->hour < current) close_hour(data_folder, *open, current);
    open.reset();
  }
  if (!open) {
    open.emplace();
    open->hour = current;
  }
  const Open before = *open;
  fold(*open, sample);
  if (!(before.samples > 0 && before.same_but_samples(*open))) {
    (void)write_private_file((data_folder / "pool-hours-open.json").string(), open_text(*open));
  }
  s.open = std::move(open);
  s.folder = folder;
}

}  // namespace lanternwick
