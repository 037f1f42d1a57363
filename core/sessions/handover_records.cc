#include "core/sessions/handover_records.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kConsoleWindow = 120;

std::atomic<int64_t> g_console_seen_at{0};

constexpr std::array<records::RecordField, 11> kFields = {{
    {"id", true},
    {"workflow", true},
    {"agent", true},
    {"account_label", true},
    {"dir", true},
    {"script", true},
    {"offered_until", true},
    {"created_at", true},
    {"paid", false},
    {"account", false},
    {"key", false},
}};
constexpr records::RecordShape kShape{"struct HandoverOffer", kFields, records::UnknownKeys::skip,
                                      records::RepeatedKeys::refuse};

// "openrouter" or "api_key_account", also as an object holding that one name with null.
Status read_paid(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  const json::Value* word = &value;
  json::Value name;
  if (value.is_object()) {
    if (value.members().size() != 1 || !value.members().front().value.is_null()) return Error{"paid"};
    name = json::Value::string(value.members().front().key);
    word = &name;
  }
  if (!word->is_string() || (word->as_string() != "openrouter" && word->as_string() != "api_key_account")) {
    return Error{"paid"};
  }
  out = word->as_string();
  return {};
}

// "machine", {"machine": null} or {"group": "<id>"}.
Status read_key(const json::Value& value, std::optional<HandoverKey>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_string() && value.as_string() == "machine") {
    out = HandoverKey{};
    return {};
  }
  if (value.is_object() && value.members().size() == 1) {
    const json::Member& only = value.members().front();
    if (only.key == "machine" && only.value.is_null()) {
      out = HandoverKey{};
      return {};
    }
    if (only.key == "group" && only.value.is_string()) {
      out = HandoverKey{only.value.as_string()};
      return {};
    }
  }
  return Error{"key"};
}

bool exists_as_entry(const fs::path& path) { return platform::link_status(path.string()).ok(); }

}  // namespace

bool is_handover_id(std::string_view text) {
  if (text.size() != 15 || !text.starts_with("ho-")) return false;
  return std::all_of(text.begin() + 3, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path handovers_folder(const fs::path& data_dir) { return data_dir / "handovers"; }

std::optional<HandoverOffer> parse_handover(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  HandoverOffer offer;
  const Status read = records::read_record(*value, kShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, offer.id);
      case 1: return records::read_text(v, offer.workflow);
      case 2: return records::read_text(v, offer.agent);
      case 3: return records::read_text(v, offer.account_label);
      case 4: return records::read_text(v, offer.dir);
      case 5: return records::read_text(v, offer.script);
      case 6: return records::read_text(v, offer.offered_until);
      case 7: return records::read_i64(v, offer.created_at);
      case 8: return read_paid(v, offer.paid);
      case 9: return records::read_optional_text(v, offer.account);
      default: return read_key(v, offer.key);
    }
  });
  if (!read.ok()) return std::nullopt;
  return offer;
}

json::Value handover_json(const HandoverOffer& offer) {
  json::Value::Members members = {
      {"id", json::Value::string(offer.id)},
      {"workflow", json::Value::string(offer.workflow)},
      {"agent", json::Value::string(offer.agent)},
      {"account_label", json::Value::string(offer.account_label)},
      {"dir", json::Value::string(offer.dir)},
      {"script", json::Value::string(offer.script)},
      {"offered_until", json::Value::string(offer.offered_until)},
      {"created_at", json::Value::signed_integer(offer.created_at)},
  };
  if (offer.paid) members.push_back({"paid", json::Value::string(*offer.paid)});
  if (offer.account) members.push_back({"account", json::Value::string(*offer.account)});
  if (offer.key) {
    members.push_back({"key", offer.key->group ? json::Value::object({{"group", json::Value::string(*offer.key->group)}})
                                               : json::Value::string("machine")});
  }
  return json::Value::object(std::move(members));
}

std::string handover_record_text(const HandoverOffer& offer) { return json::write_value(handover_json(offer)); }

std::optional<HandoverOffer> read_handover(const fs::path& file) {
  auto fd = open_private_read(file.string());
  if (!fd.ok()) return std::nullopt;
  auto text = read_private_fd(std::move(*fd), kHandoverRecordLimit);
  if (!text.ok()) return std::nullopt;
  std::optional<HandoverOffer> offer = parse_handover(*text);
  if (!offer || !is_handover_id(offer->id) || file.stem().string() != offer->id) return std::nullopt;
  return offer;
}

std::vector<HandoverOffer> list_handovers(const fs::path& data_dir) {
  std::vector<HandoverOffer> offers;
  std::error_code ec;
  fs::directory_iterator entries(handovers_folder(data_dir), ec);
  if (ec) return offers;
  // A listing that fails part way ends the list with the offers found so far.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *entries;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const fs::path file = entry.path();
    if (file.extension() != ".json") continue;
    fs::path marker = file;
    marker.replace_extension("taken");
    if (exists_as_entry(marker)) continue;
    if (std::optional<HandoverOffer> offer = read_handover(file)) offers.push_back(std::move(*offer));
  }
  std::stable_sort(offers.begin(), offers.end(), [](const HandoverOffer& a, const HandoverOffer& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return offers;
}

std::optional<HandoverOffer> read_handover_file(const fs::path& data_dir, std::string_view id) {
  if (!is_handover_id(id)) return std::nullopt;
  const fs::path folder = handovers_folder(data_dir);
  if (exists_as_entry(folder / (std::string(id) + ".taken"))) return std::nullopt;
  return read_handover(folder / (std::string(id) + ".json"));
}

Result<HandoverOffer> take_handover(const fs::path& data_dir, std::string_view id, int64_t now) {
  if (!is_handover_id(id)) return Error{kNotAHandoverId};
  const Error not_waiting{kHandoverNotWaiting};
  const fs::path folder = handovers_folder(data_dir);
  const std::string record = (folder / (std::string(id) + ".json")).string();
  auto status = platform::link_status(record);
  if (!status.ok() || !status->is_regular()) return not_waiting;
  // The one taker is whoever creates the marker; it is durable before the record is touched.
  auto marker = open_private_new((folder / (std::string(id) + ".taken")).string());
  if (!marker.ok()) return not_waiting;
  if (!full_sync(marker->get())) return not_waiting;
  auto text = read_private_file(record, kHandoverRecordLimit);
  std::optional<HandoverOffer> offer = text.ok() ? parse_handover(*text) : std::nullopt;
  (void)platform::remove_file(record);
  if (!offer || offer->id != id) return not_waiting;
  const std::optional<int64_t> until = rfc3339_unix_seconds(offer->offered_until);
  if (!until || *until <= now) return not_waiting;
  return std::move(*offer);
}

Status write_handover(const fs::path& data_dir, const HandoverOffer& offer) {
  if (!is_handover_id(offer.id)) return Error{kNotAHandoverId};
  const fs::path folder = handovers_folder(data_dir);
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.string()));
  if (exists_as_entry(folder / (offer.id + ".taken"))) return Error{"The hand-over was taken before."};
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return Error{"The hand-over folder cannot be listed."};
  size_t count = 0;
  // Every entry counts: records, taken markers, other files and entries that cannot be read.
  for (; entries != fs::directory_iterator() && count < kHandoverFolderLimit; entries.increment(ec)) {
    ++count;
    if (ec) break;
  }
  if (ec || count >= kHandoverFolderLimit) return Error{"The hand-over folder is full."};
  if (!is_valid_utf8(offer.dir) || !is_valid_utf8(offer.script)) return Error{"The hand-over's paths are not text."};
  const std::string text = handover_record_text(offer);
  if (text.size() > kHandoverRecordLimit) return Error{"The hand-over record is too long."};
  return write_private_file((folder / (offer.id + ".json")).string(), text);
}

bool sweep_handovers(const fs::path& data_dir, int64_t now) {
  const fs::path folder = handovers_folder(data_dir);
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return false;
  std::vector<fs::path> paths;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    paths.push_back(entries->path());
  }
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    // A taken marker stays for good: the id it names can never be offered or taken again.
    if (path.extension() == ".taken") continue;
    // A file named as a record goes when it holds no offer; any other entry only when it holds an
    // offer of its own name that lapsed.
    const bool named_as_record = path.extension() == ".json" && name != ".json";
    const std::optional<HandoverOffer> offer = read_handover(path);
    if (!offer && !named_as_record) continue;
    const std::optional<int64_t> until = offer ? rfc3339_unix_seconds(offer->offered_until) : std::nullopt;
    if (!offer || !until || *until <= now) (void)platform::remove_file(path.string());
  }
  return true;
}

int64_t console_seen_at() { return g_console_seen_at.load(); }

void note_console_seen(int64_t now) {
  int64_t seen = g_console_seen_at.load();
  while (now > seen && !g_console_seen_at.compare_exchange_weak(seen, now)) {
  }
}

bool console_present(int64_t now) {
  const int64_t seen = console_seen_at();
  return seen >= 1 && now - seen < kConsoleWindow;
}

}  // namespace lanternwick
