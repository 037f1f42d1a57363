#include "core/sessions/board_pool.h"

#include <array>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/clock.h"
#include "core/files/private_storage.h"
#include "core/sessions/capacity_json.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

constexpr char kPendingFile[] = "board-pending.json";
constexpr char kRefusalsFile[] = "pool-refusals.json";
constexpr uint64_t kPendingLimit = 65'536;
constexpr uint64_t kRefusalsLimit = 2'097'152;
constexpr size_t kMaxRefusals = 5000;
constexpr int64_t kRefusalSeconds = 86'400;

constexpr std::array<std::string_view, 6> kPendingFields = {"id", "at", "board", "pid", "lane", "groups"};
constexpr std::array<std::string_view, 6> kRefusalFields = {"at", "board", "lane", "queued", "group", "kind"};

// The bytes of a state file; none when missing, unreadable or over the limit.
std::optional<std::string> read_state_file(const std::filesystem::path& file, uint64_t limit) {
  if (!platform::link_status(file.string()).ok()) return std::nullopt;
  auto bytes = read_private_file(file.string(), limit);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<std::string>> text_list(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return std::nullopt;
  for (const json::Value& item : v->items()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// A JSON null given for any field but `allowed` (the field count when none may be null).
bool has_null_field(const json::Value& v, std::span<const std::string_view> names, size_t allowed) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i == allowed) continue;
    const json::Value* field = v.is_object() ? v.find(names[i]) : i < v.items().size() ? &v.items()[i] : nullptr;
    if (field != nullptr && field->is_null()) return true;
  }
  return false;
}

bool optional_text(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

std::optional<Pending> pending_of(const json::Value& v) {
  auto f = record_fields(v, kPendingFields);
  if (!f || has_null_field(v, kPendingFields, 3)) return std::nullopt;
  const auto& x = *f;
  Pending p;
  if (x[0] == nullptr || !x[0]->is_string() || x[1] == nullptr) return std::nullopt;
  p.id = x[0]->as_string();
  auto at = json_i64(*x[1]);
  if (!at) return std::nullopt;
  p.at = *at;
  if (x[2] != nullptr) {
    if (!x[2]->is_bool()) return std::nullopt;
    p.board = x[2]->as_bool();
  }
  if (x[3] != nullptr && !(p.pid = json_u32(*x[3]))) return std::nullopt;
  if (!optional_text(x[4], p.lane)) return std::nullopt;
  auto groups = text_list(x[5]);
  if (!groups) return std::nullopt;
  p.groups = std::move(*groups);
  return p;
}

std::optional<PoolRefusal> refusal_of(const json::Value& v) {
  auto f = record_fields(v, kRefusalFields);
  if (!f || has_null_field(v, kRefusalFields, kRefusalFields.size())) return std::nullopt;
  const auto& x = *f;
  PoolRefusal r;
  if (x[0] == nullptr || x[1] == nullptr || !x[1]->is_bool() || x[2] == nullptr || !x[2]->is_string()) {
    return std::nullopt;
  }
  auto at = json_i64(*x[0]);
  if (!at) return std::nullopt;
  r.at = *at;
  r.board = x[1]->as_bool();
  r.lane = x[2]->as_string();
  if (x[3] != nullptr) {
    if (!x[3]->is_bool()) return std::nullopt;
    r.queued = x[3]->as_bool();
  }
  if (!optional_text(x[4], r.group) || !optional_text(x[5], r.kind)) return std::nullopt;
  return r;
}

template <class T, class Parse>
std::vector<T> load_list(const std::filesystem::path& file, uint64_t limit, Parse parse) {
  auto bytes = read_state_file(file, limit);
  if (!bytes) return {};
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_array()) return {};
  std::vector<T> out;
  for (const json::Value& item : value->items()) {
    auto record = parse(item);
    if (!record) return {};
    out.push_back(std::move(*record));
  }
  return out;
}

json::Value refusal_json(const PoolRefusal& r) {
  json::Value::Members m = {{"at", json::Value::signed_integer(r.at)},
                            {"board", json::Value::boolean(r.board)},
                            {"lane", json::Value::string(r.lane)},
                            {"queued", json::Value::boolean(r.queued)}};
  if (r.group) m.push_back({"group", json::Value::string(*r.group)});
  if (r.kind) m.push_back({"kind", json::Value::string(*r.kind)});
  return json::Value::object(std::move(m));
}

}  // namespace

json::Value pending_json(const Pending& p) {
  json::Value::Members m = {{"id", json::Value::string(p.id)},
                            {"at", json::Value::signed_integer(p.at)},
                            {"board", json::Value::boolean(p.board)},
                            {"pid", json_opt_u32(p.pid)}};
  if (p.lane) m.push_back({"lane", json::Value::string(*p.lane)});
  if (!p.groups.empty()) {
    json::Value::Items groups;
    for (const std::string& g : p.groups) groups.push_back(json::Value::string(g));
    m.push_back({"groups", json::Value::array(std::move(groups))});
  }
  return json::Value::object(std::move(m));
}

std::optional<UniqueFd> lock_board_pool(const std::filesystem::path& data_folder) {
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.non_blocking = true;
  options.mode = 0666;
  auto fd = platform::open_file((data_folder / "board-pool.lock").string(), options);
  if (!fd.ok()) return std::nullopt;
  (void)platform::change_descriptor_mode(fd->get(), 0600);
  if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return std::nullopt;
  return std::move(*fd);
}

std::vector<Pending> load_board_pending(const std::filesystem::path& data_folder, int64_t now) {
  std::vector<Pending> all = load_list<Pending>(data_folder / kPendingFile, kPendingLimit, pending_of);
  std::vector<Pending> live;
  for (Pending& p : all) {
    const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(p.at);
    if (age > static_cast<uint64_t>(kReservationSeconds - 1)) continue;
    // No process can hold an id above the largest pid_t, so such a holder is gone. A holder that
    // has ended but is not yet reaped still answers the probe, and keeps its reservation.
    if (p.pid && *p.pid > 0 &&
        (*p.pid > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
         platform::signal_probe(static_cast<int32_t>(*p.pid)) == platform::ProbeOutcome::absent)) {
      continue;
    }
    live.push_back(std::move(p));
  }
  return live;
}

void save_board_pending(const std::filesystem::path& data_folder, const std::vector<Pending>& pending) {
  const std::filesystem::path file = data_folder / kPendingFile;
  if (pending.empty()) {
    (void)platform::remove_file(file.string());
    return;
  }
  json::Value::Items items;
  for (const Pending& p : pending) items.push_back(pending_json(p));
  (void)write_private_file(file.string(), json::write_value(json::Value::array(std::move(items))));
}

std::vector<PoolRefusal> load_pool_refusals(const std::filesystem::path& data_folder) {
  return load_list<PoolRefusal>(data_folder / kRefusalsFile, kRefusalsLimit, refusal_of);
}

void record_pool_refusal(const std::filesystem::path& data_folder, const PoolRefusal& refusal, int64_t now) {
  std::vector<PoolRefusal> kept;
  for (PoolRefusal& r : load_pool_refusals(data_folder)) {
    // Read as "at > now - 86400": the file's "at" may be any 64-bit number; one ahead stays.
    if (r.at > now - kRefusalSeconds) kept.push_back(std::move(r));
  }
  kept.push_back(refusal);
  const size_t skip = kept.size() > kMaxRefusals ? kept.size() - kMaxRefusals : 0;
  json::Value::Items items;
  for (size_t i = skip; i < kept.size(); ++i) items.push_back(refusal_json(kept[i]));
  (void)write_private_file((data_folder / kRefusalsFile).string(),
                           json::write_value(json::Value::array(std::move(items))));
}

void record_group_refusal(const std::filesystem::path& data_folder, bool board, const std::string& lane,
                          const std::string& group, int64_t now) {
  PoolRefusal r;
  r.at = now;
  r.board = board;
  r.lane = lane;
  r.group = group;
  record_pool_refusal(data_folder, r, now);
}

void release_board_reservation(const std::filesystem::path& data_folder, const std::string& id, const Clock& clock) {
  auto lock = lock_board_pool(data_folder);
  std::vector<Pending> live = load_board_pending(data_folder, clock.unix_now_secs());
  const size_t before = live.size();
  std::erase_if(live, [&](const Pending& p) { return p.id == id; });
  if (live.size() != before) save_board_pending(data_folder, live);
}

BoardReservation::BoardReservation(std::filesystem::path data_folder, std::string id, const Clock& clock)
    : data_folder_(std::move(data_folder)), id_(std::move(id)), clock_(&clock) {}

BoardReservation::BoardReservation(BoardReservation&& other) noexcept
    : data_folder_(std::move(other.data_folder_)), id_(std::move(other.id_)), clock_(other.clock_) {
  other.id_.clear();
}

BoardReservation& BoardReservation::operator=(BoardReservation&& other) noexcept {
  if (this != &other) {
    release();
    data_folder_ = std::move(other.data_folder_);
    id_ = std::move(other.id_);
    clock_ = other.clock_;
    other.id_.clear();
  }
  return *this;
}

BoardReservation::~BoardReservation() { release(); }

void BoardReservation::release() {
  if (id_.empty()) return;
  release_board_reservation(data_folder_, id_, *clock_);
  id_.clear();
}

uint32_t share_of_percent(uint32_t limit, uint32_t percent) {
  const uint64_t p = std::min<uint32_t>(percent, 100);
  uint64_t product = static_cast<uint64_t>(limit) * p;
  if (product > std::numeric_limits<uint32_t>::max()) product = std::numeric_limits<uint32_t>::max();
  const uint64_t share = (product + 99) / 100;
  return static_cast<uint32_t>(std::min<uint64_t>(share, limit));
}

std::optional<uint32_t> board_share_of_limit(const SessionLimit& limit) {
  if (!limit.cap) return std::nullopt;
  if (limit.board) return limit.board;
  const uint32_t cap = *limit.cap;
  if (limit.board_lane_floor) {
    if (cap == 0 || *limit.board_lane_floor == 0) return 0u;
    return share_of_percent(cap, *limit.board_lane_floor);
  }
  const uint32_t quarter = (cap + 3) / 4;
  return std::min(std::max<uint32_t>(quarter, 1), std::max<uint32_t>(cap, 1));
}

bool folder_within_roots(const std::optional<std::string>& folder, const std::vector<std::string>& roots) {
  if (!folder || roots.empty()) return false;
  std::string_view f = *folder;
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  for (const std::string& root : roots) {
    if (f == root) return true;
    if (f.size() > root.size() && f.substr(0, root.size()) == root && f[root.size()] == '/') return true;
  }
  return false;
}

}  // namespace lanternwick
