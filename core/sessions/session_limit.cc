#include "core/sessions/session_limit.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/lane_floors.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kFileLimit = 4096;

std::string path_of(const std::filesystem::path& data_folder) { return (data_folder / kCapacityFile).string(); }

// The file's bytes: none when it does not exist, an error when it cannot be read.
Result<std::optional<std::string>> read_capacity_bytes(const std::filesystem::path& data_folder) {
  const std::string path = path_of(data_folder);
  auto status = platform::link_status(path);
  if (!status.ok()) {
    if (status.error().not_found()) return std::optional<std::string>();
    return Error{capacity_message::kUnreadable};
  }
  auto fd = open_private_read(path);
  if (!fd.ok()) return Error{capacity_message::kUnreadable};
  auto bytes = read_private_fd(std::move(*fd), kFileLimit);
  if (!bytes.ok()) return Error{capacity_message::kUnreadable};
  return std::optional<std::string>(std::move(*bytes));
}

// The file as a JSON object for the lenient readers; none on any failure.
std::optional<json::Value> lenient_object(const std::filesystem::path& data_folder) {
  auto bytes = read_capacity_bytes(data_folder);
  if (!bytes.ok() || !*bytes) return std::nullopt;
  auto value = json::read_strict(**bytes);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// An optional u32 member: absent or null is none; another type or range is a fault.
bool optional_u32(const json::Value& object, std::string_view key, std::optional<uint32_t>& out) {
  if (object.count(key) > 1) return false;
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return true;
  out = json_u32(*v);
  return out.has_value();
}

bool has_control(const std::u32string& chars) {
  for (char32_t c : chars) {
    if (is_control_char(c)) return true;
  }
  return false;
}

std::optional<FieldChange> field_change(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* field = v.find("field");
  const json::Value* from = v.find("from");
  const json::Value* to = v.find("to");
  if (field == nullptr || !field->is_string() || from == nullptr || to == nullptr) return std::nullopt;
  FieldChange c;
  c.field = field->as_string();
  if (!from->is_null() && !(c.from = json_u32(*from))) return std::nullopt;
  if (!to->is_null() && !(c.to = json_u32(*to))) return std::nullopt;
  return c;
}

std::optional<Change> change_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* at = v.find("at");
  const json::Value* by = v.find("by");
  const json::Value* changes = v.find("changes");
  if (at == nullptr || by == nullptr || !by->is_string() || changes == nullptr || !changes->is_array()) {
    return std::nullopt;
  }
  Change c;
  auto when = json_i64(*at);
  if (!when) return std::nullopt;
  c.at = *when;
  c.by = by->as_string();
  if (const json::Value* reason = v.find("reason"); reason != nullptr && !reason->is_null()) {
    if (!reason->is_string()) return std::nullopt;
    c.reason = reason->as_string();
  }
  for (const json::Value& item : changes->items()) {
    auto f = field_change(item);
    if (!f) return std::nullopt;
    c.changes.push_back(std::move(*f));
  }
  if (c.changes.empty()) return std::nullopt;
  return c;
}

}  // namespace

bool valid_group_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

Result<SessionLimit> load_capacity(const std::filesystem::path& data_folder) {
  LW_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_capacity_bytes(data_folder));
  SessionLimit limit;
  if (!bytes) return limit;
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return Error{capacity_message::kUnreadable};
  std::optional<uint32_t> cap, board;
  if (!optional_u32(*value, "cap", cap) || !optional_u32(*value, "board", board)) {
    return Error{capacity_message::kUnreadable};
  }
  if (cap && *cap >= 1 && *cap <= kMaxLimit) limit.cap = cap;
  if (limit.cap && board && *board <= *limit.cap) limit.board = board;
  if (limit.cap && !limit.board) {
    LaneFloorsRead floors = load_lane_floors();
    if (floors.state == LaneFloorsRead::State::read) {
      for (const LaneFloor& f : floors.floors) {
        if (f.lane == "orvane" && f.floor_percent > 0) {
          limit.board_lane_floor = f.floor_percent;
          break;
        }
      }
    }
  }
  return limit;
}

GroupCaps load_group_caps(const std::filesystem::path& data_folder) {
  GroupCaps caps;
  auto object = lenient_object(data_folder);
  if (!object) return caps;
  const json::Value* groups = object->find("groups");
  if (groups == nullptr || !groups->is_object()) return caps;
  for (const json::Member& m : groups->members()) {
    auto n = json_u32(m.value);
    if (valid_group_id(m.key) && n && *n >= 1 && *n <= kMaxLimit) caps[m.key] = *n;
  }
  return caps;
}

bool load_enforce_agent_starts(const std::filesystem::path& data_folder) {
  auto object = lenient_object(data_folder);
  if (!object) return false;
  const json::Value* v = object->find("enforce_agent_starts");
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::optional<Change> load_last_change(const std::filesystem::path& data_folder) {
  auto object = lenient_object(data_folder);
  if (!object) return std::nullopt;
  const json::Value* v = object->find("last_change");
  if (v == nullptr) return std::nullopt;
  return change_of(*v);
}

Status check_change_author(const ChangeAuthor& author) {
  auto by = decode_utf8(trim_unicode_white_space(author.by));
  if (!by || by->empty() || by->size() > 64 || has_control(*by)) return Error{capacity_message::kBy};
  if (author.reason) {
    auto reason = decode_utf8(*author.reason);
    if (!reason || reason->size() > 300 || has_control(*reason)) return Error{capacity_message::kReason};
  }
  return {};
}

Change change_from_author(const ChangeAuthor& author, int64_t at) {
  Change c;
  c.at = at;
  c.by = std::string(trim_unicode_white_space(author.by));
  if (author.reason) {
    std::string reason(trim_unicode_white_space(*author.reason));
    if (!reason.empty()) c.reason = std::move(reason);
  }
  return c;
}

json::Value change_json(const Change& change) {
  json::Value::Items changes;
  for (const FieldChange& f : change.changes) {
    changes.push_back(sorted_json({{"field", json::Value::string(f.field)},
                                   {"from", json_opt_u32(f.from)},
                                   {"to", json_opt_u32(f.to)}}));
  }
  json::Value::Members m = {{"at", json::Value::signed_integer(change.at)},
                            {"by", json::Value::string(change.by)},
                            {"changes", json::Value::array(std::move(changes))}};
  if (change.reason) m.push_back({"reason", json::Value::string(*change.reason)});
  return sorted_json(std::move(m));
}

Status save_capacity(const std::filesystem::path& data_folder, std::optional<uint32_t> cap,
                     std::optional<uint32_t> board, const GroupCaps& groups, const std::optional<Change>& change,
                     bool enforce) {
  if (cap && (*cap < 1 || *cap > kMaxLimit)) return Error{capacity_message::kLimitRange};
  if (board && (!cap || *board > *cap)) return Error{capacity_message::kBoardRange};
  json::Value::Members m = {{"cap", json_opt_u32(cap)}};
  if (board) m.push_back({"board", json::Value::unsigned_integer(*board)});
  if (!groups.empty()) {
    json::Value::Members g;
    for (const auto& entry : groups) g.push_back({entry.first, json::Value::unsigned_integer(entry.second)});
    m.push_back({"groups", json::Value::object(std::move(g))});
  }
  if (enforce) m.push_back({"enforce_agent_starts", json::Value::boolean(true)});
  if (change) m.push_back({"last_change", change_json(*change)});
  const std::string text = json::write_value(sorted_json(std::move(m)));
  if (text.size() > kFileLimit) return Error{capacity_message::kNotSaved};
  if (!write_private_file(path_of(data_folder), text).ok()) return Error{capacity_message::kNotSaved};
  return {};
}

Status save_capacity_keeping_groups(const std::filesystem::path& data_folder, const SessionLimit& limit,
                                    const std::optional<Change>& change) {
  return save_capacity(data_folder, limit.cap, limit.board, load_group_caps(data_folder), change,
                       load_enforce_agent_starts(data_folder));
}

Status save_capacity_keeping_last_change(const std::filesystem::path& data_folder, const SessionLimit& limit) {
  return save_capacity_keeping_groups(data_folder, limit, load_last_change(data_folder));
}

std::optional<UniqueFd> lock_capacity_changes(const std::filesystem::path& data_folder) {
  if (!ensure_private_dir(data_folder.string()).ok()) return std::nullopt;
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.non_blocking = true;
  options.mode = 0600;
  auto fd = platform::open_file((data_folder / "capacity.lock").string(), options);
  if (!fd.ok()) return std::nullopt;
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return std::nullopt;
  return std::move(*fd);
}

}  // namespace lanternwick
