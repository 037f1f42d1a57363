#include "runtime/handlers/bug_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"
#include "core/files/private_storage.h"
#include "core/log/error_counts.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/control/owner_run.h"

namespace lanternwick {
namespace {

using Value = json::Value;

constexpr char kBugsFile[] = "bugs.jsonl";
constexpr uint64_t kLargestBugLog = uint64_t{4} << 20;

std::optional<int64_t> whole(const Value* v) {
  int64_t n = 0;
  if (v == nullptr || !v->is_integer() || !v->get_i64(n)) return std::nullopt;
  return n;
}

bool is_text(const Value* v, std::string_view text) { return v != nullptr && v->is_string() && v->as_string() == text; }

// A crash record of a run that began before the boot and was written after it was a reboot.
void correct_reboot(Value& record, int64_t boot_time) {
  if (!record.is_object()) return;
  const Value* kind = record.find("kind");
  const Value* exception = record.find("exception");
  const std::optional<int64_t> started = whole(record.find("started_at"));
  const std::optional<int64_t> at = whole(record.find("at"));
  const bool crash_kind = kind == nullptr || !kind->is_string() || kind->as_string() == "owner_crash";
  if (!crash_kind || (exception != nullptr && !exception->is_null()) || !started || !at || *started >= boot_time ||
      *at < boot_time) {
    return;
  }
  json::put_member(record, "kind", Value::string("owner_reboot"));
}

std::vector<Value> bug_records(const std::filesystem::path& data_dir) {
  auto text = read_private_file((data_dir / kBugsFile).string(), kLargestBugLog);
  std::vector<Value> records;
  if (!text.ok() || !is_valid_utf8(*text)) return records;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::read_strict(line);
    if (value.ok()) records.push_back(std::move(*value));
  }
  return records;
}

Value newest(std::vector<Value> records) {
  std::reverse(records.begin(), records.end());
  if (records.size() > kBugReportRecords) records.resize(kBugReportRecords);
  return Value::array(std::move(records));
}

}  // namespace

Value collect_bug_report(const std::filesystem::path& data_dir, int64_t now, std::optional<int64_t> boot_time) {
  const bool boot_known = boot_time && *boot_time > 0;
  std::vector<Value> crashes, cuts;
  for (Value& record : bug_records(data_dir)) {
    if (boot_known) correct_reboot(record, *boot_time);
    // Like every object of the report, a record lists its keys in ascending order, a kind set
    // by the correction included.
    record = sorted_json(std::move(record));
    const Value* kind = record.is_object() ? record.find("kind") : nullptr;
    (is_text(kind, "owner_cut") || is_text(kind, "owner_reboot") ? cuts : crashes).push_back(std::move(record));
  }
  const size_t crashes_total = crashes.size(), cuts_total = cuts.size();

  const int64_t today = now >= 0 ? now / 86'400 : -((-now + 86'399) / 86'400);
  const std::filesystem::path counts_file = data_dir / kErrorCountsFile;
  Value::Items errors;
  for (const auto& [day, kinds] : read_error_counts(counts_file)) {
    if (day < today - 6) continue;
    for (const auto& [kind, codes] : kinds) {
      for (const auto& [code, count] : codes) {
        errors.push_back(Value::object({{"class", Value::string(kind)},
                                        {"code", Value::string(code)},
                                        {"count", Value::signed_integer(count)},
                                        {"day", Value::signed_integer(day)}}));
      }
    }
  }

  const std::optional<OwnerRun> running = read_owner_run(data_dir);
  return Value::object({
      {"counting", Value::boolean(platform::file_status(counts_file.string()).ok())},
      {"crashes", newest(std::move(crashes))},
      {"crashes_total", Value::unsigned_integer(crashes_total)},
      {"cuts", newest(std::move(cuts))},
      {"cuts_total", Value::unsigned_integer(cuts_total)},
      {"errors", Value::array(std::move(errors))},
      {"running", running ? Value::object({{"started_at", Value::signed_integer(running->started_at)},
                                           {"version", Value::string(running->version)}})
                          : Value()},
  });
}

Value collect_bug_report(const std::filesystem::path& data_dir, int64_t now) {
  return collect_bug_report(data_dir, now, platform::system_boot_time());
}

}  // namespace lanternwick
