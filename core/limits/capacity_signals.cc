#include "core/limits/capacity_signals.h"

#include <algorithm>
#include <array>
#include <deque>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 5> kKinds = {"refused", "tokens_on", "tokens_off", "no_account",
                                                    "tokens_failed"};
constexpr size_t kMostSignals = 500;
constexpr size_t kMostBytes = 262144;
constexpr size_t kMostPoolChars = 200;

Mutex& signals_lock() {
  static Mutex mutex;
  return mutex;
}

bool is_pool_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '@' || c == '_';
}

// One line as a signal: an object with no key given twice, required keys of their types, and
// optional keys of their types or null. Unknown keys are passed over.
std::optional<Signal> parse_line(std::string_view line) {
  auto value = json::read_strict(line);
  if (!value.ok() || !value->is_object() || json::has_repeated_key(*value)) return std::nullopt;
  Signal s;
  const json::Value* at = value->find("at");
  const json::Value* kind = value->find("kind");
  const json::Value* pool = value->find("pool");
  if (!at || !at->get_i64(s.at) || !kind || !kind->is_string() || !pool || !pool->is_string()) return std::nullopt;
  s.kind = kind->as_string();
  s.pool = pool->as_string();
  if (const json::Value* provider = value->find("provider"); provider && !provider->is_null()) {
    if (!provider->is_string()) return std::nullopt;
    s.provider = provider->as_string();
  }
  if (const json::Value* status = value->find("status"); status && !status->is_null()) {
    uint64_t n = 0;
    if (!status->get_u64(n) || n > 0xFFFF) return std::nullopt;
    s.status = static_cast<uint16_t>(n);
  }
  if (const json::Value* critical = value->find("critical"); critical && !critical->is_null()) {
    if (!critical->is_bool()) return std::nullopt;
    s.critical = critical->as_bool();
  }
  return s;
}

void write_line(std::string& out, const Signal& s) {
  json::Writer w;
  w.begin_object().key("at").integer(s.at).key("kind").string(s.kind).key("pool").string(s.pool);
  if (s.provider) w.key("provider").string(*s.provider);
  if (s.status) w.key("status").unsigned_integer(*s.status);
  if (s.critical) w.key("critical").boolean(*s.critical);
  w.end_object();
  out += w.text();
  out.push_back('\n');
}

}  // namespace

bool signal_is_valid(const Signal& signal) {
  return signal.at > 0 && std::find(kKinds.begin(), kKinds.end(), signal.kind) != kKinds.end() &&
         !signal.pool.empty() && signal.pool.size() <= kMostPoolChars &&
         std::all_of(signal.pool.begin(), signal.pool.end(), is_pool_char);
}

std::vector<Signal> read_capacity_signals(std::string_view text) {
  std::vector<Signal> signals;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The reader allows white space around the value, a carriage return included.
    if (auto signal = parse_line(line); signal && signal_is_valid(*signal)) signals.push_back(std::move(*signal));
  }
  return signals;
}

void record_capacity_signal(const std::filesystem::path& data_folder, const Signal& signal) {
  if (!signal_is_valid(signal)) return;
  const std::string path = (data_folder / kCapacitySignalsFile).string();
  MutexLock lock(signals_lock());
  auto text = read_private_file(path, kMostBytes);
  std::vector<Signal> signals = text.ok() ? read_capacity_signals(*text) : std::vector<Signal>{};
  signals.push_back(signal);
  const size_t skip = signals.size() > kMostSignals ? signals.size() - kMostSignals : 0;
  std::string out;
  for (size_t i = skip; i < signals.size(); ++i) write_line(out, signals[i]);
  size_t cut = 0;
  while (out.size() - cut > kMostBytes) {
    size_t feed = out.find('\n', cut);
    if (feed == std::string::npos) break;
    cut = feed + 1;
  }
  (void)write_private_file(path, std::string_view(out).substr(cut));
}

bool SignalPacing::take_paced_turn(Times& times, const std::string& pool, int64_t at) {
  return times.with([&](std::map<std::string, int64_t>& map) {
    auto it = map.find(pool);
    if (it != map.end() && at - it->second <= kPaceSeconds - 1) return false;
    map[pool] = at;
    return true;
  });
}

void SignalPacing::record(const char* kind, const std::string& pool, int64_t at, std::optional<uint16_t> status) {
  record_capacity_signal(data_folder_, Signal{at, kind, pool, std::string("claude"), status, std::nullopt});
}

void SignalPacing::signal_refused(const std::string& pool, int64_t at) {
  if (take_paced_turn(refused_, pool, at)) record("refused", pool, at, std::nullopt);
}

void SignalPacing::signal_tokens_failed(const std::string& pool, uint16_t status, int64_t at) {
  if (take_paced_turn(failed_, pool, at)) record("tokens_failed", pool, at, status);
}

void SignalPacing::signal_tokens_on(const std::string& pool, int64_t at) {
  const bool due = on_.with([&](std::map<std::string, int64_t>& map) {
    auto it = map.find(pool);
    const bool fresh = it == map.end() || at - it->second > kPaceSeconds - 1;
    map[pool] = at;
    marked_on_.store(map.size(), std::memory_order_relaxed);
    return fresh;
  });
  if (due) record("tokens_on", pool, at, std::nullopt);
}

bool SignalPacing::tokens_on(const std::string& pool) const {
  if (marked_on_.load(std::memory_order_relaxed) == 0) return false;
  return on_.with([&](const std::map<std::string, int64_t>& map) { return map.count(pool) > 0; });
}

void SignalPacing::signal_tokens_off(const std::string& pool, int64_t at) {
  const bool was_on = on_.with([&](std::map<std::string, int64_t>& map) {
    const bool erased = map.erase(pool) > 0;
    marked_on_.store(map.size(), std::memory_order_relaxed);
    return erased;
  });
  if (was_on) record("tokens_off", pool, at, std::nullopt);
}

}  // namespace lanternwick
