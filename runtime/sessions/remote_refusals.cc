#include "runtime/sessions/remote_refusals.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "core/records/record_writer.h"
#include "core/sessions/session_markers.h"
#include "runtime/sessions/refusal_reason.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr uint64_t kRefusalsLimit = 65536;
constexpr uint64_t kHoldsLimit = 262144;
constexpr size_t kDetailBytes = 300;
constexpr int64_t kHoldPruneAge = 86400;

constexpr RecordField kEntryFields[] = {{"count", true}, {"first", true},   {"last", true},
                                        {"reason", true}, {"detail", false}, {"kind", false}};
constexpr RecordShape kEntryShape{.name = "Entry", .fields = kEntryFields, .unknown = UnknownKeys::skip};
constexpr RecordField kHoldFields[] = {{"request", true}, {"folder", true}, {"machine", true}, {"count", true},
                                       {"last", true},    {"until", true},  {"kind", true},    {"detail", false}};
constexpr RecordShape kHoldShape{.name = "RequestHold", .fields = kHoldFields, .unknown = UnknownKeys::skip};

Mutex& refusal_mutex() {
  static Mutex mutex;
  return mutex;
}

uint32_t one_more(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }

std::optional<std::string> detail_of(const std::optional<std::string>& sentence) {
  if (!sentence) return std::nullopt;
  std::string cleaned = refusal_detail(*sentence);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::string kind_of(const std::optional<std::string>& sentence) {
  return std::string(refusal_reason(sentence ? std::optional<std::string_view>(*sentence) : std::nullopt));
}

// The file's text when it is a regular file (not a link) within `limit`; else none.
std::optional<json::Value> read_state(const std::filesystem::path& file, uint64_t limit) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  auto text = check_sign_in_file(file);
  if (!text.ok()) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

bool exists_here(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

void store_or_remove(const std::filesystem::path& file, bool empty, const std::string& text) {
  std::error_code ec;
  if (empty) {
    std::filesystem::remove(file, ec);
    return;
  }
  (void)write_private_file(file.string(), text);
}

Result<RefusalEntry> read_entry(const json::Value& value) {
  RefusalEntry e;
  if (!value.is_object()) return records::type_error(value, "struct Entry");
  // The record reader passes over unknown keys whole; here one given twice spoils the file too.
  if (json::has_repeated_key(value)) return Error{"a key is given twice"};
  LW_RETURN_IF_ERROR(records::read_record(value, kEntryShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_u32(v, e.count);
      case 1: return records::read_i64(v, e.first);
      case 2: return records::read_i64(v, e.last);
      case 3: return records::read_text(v, e.reason);
      case 4: return records::read_optional_text(v, e.detail);
      default: return records::read_optional_text(v, e.kind);
    }
  }));
  return e;
}

Result<RequestHold> read_hold(const json::Value& value) {
  RequestHold h;
  if (!value.is_object()) return records::type_error(value, "struct RequestHold");
  if (json::has_repeated_key(value)) return Error{"a key is given twice"};
  LW_RETURN_IF_ERROR(records::read_record(value, kHoldShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, h.request);
      case 1: return records::read_text(v, h.folder);
      case 2: return records::read_text(v, h.machine);
      case 3: return records::read_u32(v, h.count);
      case 4: return records::read_i64(v, h.last);
      case 5: return records::read_i64(v, h.until);
      case 6: return records::read_text(v, h.kind);
      default: return records::read_optional_text(v, h.detail);
    }
  }));
  return h;
}

}  // namespace

std::string refusal_detail(std::string_view sentence) {
  const std::string cleaned = strip_control_chars(trim_unicode_white_space(sentence));
  return std::string(utf8_prefix_within(cleaned, kDetailBytes));
}

std::map<std::string, RefusalEntry> remote_refusals_file(const std::filesystem::path& data_dir) {
  std::map<std::string, RefusalEntry> map;
  auto value = read_state(data_dir / kRemoteRefusalsFile, kRefusalsLimit);
  if (!value || !value->is_object() || json::has_repeated_key(*value)) return {};
  for (const json::Member& m : value->members()) {
    auto entry = read_entry(m.value);
    if (!entry.ok()) return {};
    map.emplace(m.key, std::move(entry).value());
  }
  return map;
}

void write_remote_refusals(const std::filesystem::path& data_dir, const std::map<std::string, RefusalEntry>& map) {
  json::Writer w;
  w.begin_object();
  for (const auto& entry : map) {
    const RefusalEntry& e = entry.second;
    w.key(entry.first).begin_object();
    w.key("count").unsigned_integer(e.count).key("first").integer(e.first).key("last").integer(e.last);
    w.key("reason").string(e.reason);
    records::write_text_if_present(w, "detail", e.detail);
    records::write_text_if_present(w, "kind", e.kind);
    w.end_object();
  }
  w.end_object();
  store_or_remove(data_dir / kRemoteRefusalsFile, map.empty(), w.text());
}

void record_remote_refusal(const std::filesystem::path& data_dir, const std::string& machine,
                           const std::optional<std::string>& sentence, int64_t now) {
  MutexLock lock(refusal_mutex());
  std::map<std::string, RefusalEntry> map = remote_refusals_file(data_dir);
  auto [it, created] = map.try_emplace(machine);
  RefusalEntry& e = it->second;
  if (created) e.first = now;
  e.count = one_more(e.count);
  e.last = now;
  e.reason = "target_refused";
  e.detail = detail_of(sentence);
  e.kind = kind_of(sentence);
  write_remote_refusals(data_dir, map);
}

void forget_remote_refusal(const std::filesystem::path& data_dir, const std::string& machine) {
  if (!exists_here(data_dir / kRemoteRefusalsFile)) return;
  MutexLock lock(refusal_mutex());
  std::map<std::string, RefusalEntry> map = remote_refusals_file(data_dir);
  if (map.erase(machine) > 0) write_remote_refusals(data_dir, map);
}

std::vector<RequestHold> remote_request_holds(const std::filesystem::path& data_dir) {
  std::vector<RequestHold> holds;
  auto value = read_state(data_dir / kRemoteRequestHoldsFile, kHoldsLimit);
  if (!value || !value->is_array()) return {};
  for (const json::Value& item : value->items()) {
    auto hold = read_hold(item);
    if (!hold.ok()) return {};
    holds.push_back(std::move(hold).value());
  }
  return holds;
}

std::optional<RequestHold> check_remote_request_hold(const std::filesystem::path& data_dir, const std::string& machine,
                                                     const std::string& request, const std::string& folder,
                                                     int64_t now) {
  for (RequestHold& h : remote_request_holds(data_dir)) {
    if (h.machine == machine && h.request == request && h.folder == folder && h.until > now) return std::move(h);
  }
  return std::nullopt;
}

void write_request_holds(const std::filesystem::path& data_dir, const std::vector<RequestHold>& holds) {
  json::Writer w;
  w.begin_array();
  for (const RequestHold& h : holds) {
    w.begin_object();
    w.key("request").string(h.request).key("folder").string(h.folder).key("machine").string(h.machine);
    w.key("count").unsigned_integer(h.count).key("last").integer(h.last).key("until").integer(h.until);
    w.key("kind").string(h.kind);
    records::write_text_if_present(w, "detail", h.detail);
    w.end_object();
  }
  w.end_array();
  store_or_remove(data_dir / kRemoteRequestHoldsFile, holds.empty(), w.text());
}

RequestHold remote_refusal_check(const std::filesystem::path& data_dir, const std::string& machine,
                                 const std::string& request, const std::string& folder,
                                 const std::optional<std::string>& sentence, int64_t now) {
  MutexLock lock(refusal_mutex());
  std::vector<RequestHold> holds = remote_request_holds(data_dir);
  std::erase_if(holds, [now](const RequestHold& h) { return h.until <= now - kHoldPruneAge; });
  auto same = [&](const RequestHold& h) { return h.request == request && h.folder == folder && h.machine == machine; };
  uint32_t count = 1;
  if (auto it = std::find_if(holds.begin(), holds.end(), same); it != holds.end()) {
    count = one_more(it->count);
    holds.erase(it);
  }
  const uint32_t exponent = std::min<uint32_t>(count - 1, 16);
  const int64_t delay = std::min<int64_t>(int64_t{120} << exponent, 3600);
  RequestHold hold{request, folder, machine, count, now, now + delay, kind_of(sentence), detail_of(sentence)};
  holds.push_back(hold);
  if (holds.size() > kRequestHoldCap) {
    std::stable_sort(holds.begin(), holds.end(), [](const RequestHold& a, const RequestHold& b) { return a.last < b.last; });
    holds.erase(holds.begin(), holds.end() - static_cast<std::ptrdiff_t>(kRequestHoldCap));
  }
  write_request_holds(data_dir, holds);
  return hold;
}

void clear_request_hold(const std::filesystem::path& data_dir, const std::string& machine, const std::string& request,
                        const std::string& folder) {
  if (!exists_here(data_dir / kRemoteRequestHoldsFile)) return;
  MutexLock lock(refusal_mutex());
  std::vector<RequestHold> holds = remote_request_holds(data_dir);
  const size_t removed = std::erase_if(holds, [&](const RequestHold& h) {
    return h.request == request && h.folder == folder && h.machine == machine;
  });
  if (removed > 0) write_request_holds(data_dir, holds);
}

}  // namespace lanternwick
