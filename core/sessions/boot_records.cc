#include "core/sessions/boot_records.h"

#include <algorithm>
#include <array>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kSettingLimit = 4096;
constexpr uint64_t kLedgerLimit = 262144;

Error unreadable_setting() { return Error{boot_resume_message::kUnreadable, "unreadable"}; }

constexpr std::array<records::RecordField, 1> kSettingFields = {{{"on", false}}};
constexpr records::RecordShape kSettingShape{"boot resume setting", kSettingFields, records::UnknownKeys::skip};

constexpr std::array<records::RecordField, 2> kSeenFields = {{{"session", true}, {"launch_id", true}}};
constexpr records::RecordShape kSeenShape{"seen session", kSeenFields, records::UnknownKeys::skip};

constexpr std::array<records::RecordField, 4> kLedgerFields = {
    {{"boot", true}, {"at", true}, {"sessions", true}, {"stopped_at", false}}};
constexpr records::RecordShape kLedgerShape{"boot ledger", kLedgerFields, records::UnknownKeys::skip};

Result<BootSeen> read_seen(const json::Value& value) {
  BootSeen seen;
  LW_RETURN_IF_ERROR(records::read_record(value, kSeenShape, [&](size_t field, const json::Value& v) {
    return records::read_text(v, field == 0 ? seen.session : seen.launch_id);
  }));
  return seen;
}

// A key given twice anywhere in the ledger, a key it does not know included.
bool repeats_a_key(const json::Value& value) {
  if (value.is_array()) return std::any_of(value.items().begin(), value.items().end(), repeats_a_key);
  if (!value.is_object()) return false;
  if (json::has_repeated_key(value)) return true;
  return std::any_of(value.members().begin(), value.members().end(),
                     [](const json::Member& member) { return repeats_a_key(member.value); });
}

}  // namespace

Result<bool> boot_resume_setting(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / kBootResumeSettingFile).string();
  auto present = platform::link_status(path);
  if (!present.ok()) {
    if (present.error().not_found()) return true;
    return unreadable_setting();
  }
  auto text = read_private_file(path, kSettingLimit);
  if (!text.ok()) return unreadable_setting();
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return unreadable_setting();
  bool on = true;
  Status read = records::read_record(*value, kSettingShape,
                                     [&](size_t, const json::Value& v) { return records::read_bool(v, on); });
  if (!read.ok()) return unreadable_setting();
  return on;
}

Status save_boot_resume_setting(const std::filesystem::path& data_folder, bool on) {
  const std::string text = on ? R"({"on":true})" : R"({"on":false})";
  if (!write_private_file((data_folder / kBootResumeSettingFile).string(), text).ok()) {
    return Error{boot_resume_message::kNotSaved, "not_saved"};
  }
  return {};
}

std::optional<BootLedger> read_boot_live(const std::filesystem::path& data_folder) {
  auto text = read_private_file((data_folder / kBootLiveFile).string(), kLedgerLimit);
  if (!text.ok()) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object() || repeats_a_key(*value)) return std::nullopt;
  BootLedger ledger;
  Status read = records::read_record(*value, kLedgerShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, ledger.boot);
      case 1: return records::read_i64(v, ledger.at);
      case 2: return records::read_list(v, ledger.sessions, read_seen);
      default: return records::read_optional_i64(v, ledger.stopped_at);
    }
  });
  if (!read.ok()) return std::nullopt;
  return ledger;
}

void save_boot_live(const std::filesystem::path& data_folder, const BootLedger& ledger) {
  json::Value::Items sessions;
  for (const BootSeen& seen : ledger.sessions) {
    sessions.push_back(json::Value::object(
        {{"session", json::Value::string(seen.session)}, {"launch_id", json::Value::string(seen.launch_id)}}));
  }
  const json::Value record = json::Value::object(
      {{"boot", json::Value::signed_integer(ledger.boot)},
       {"at", json::Value::signed_integer(ledger.at)},
       {"sessions", json::Value::array(std::move(sessions))},
       {"stopped_at", ledger.stopped_at ? json::Value::signed_integer(*ledger.stopped_at) : json::Value()}});
  (void)write_private_file((data_folder / kBootLiveFile).string(), json::write_value(record));
}

}  // namespace lanternwick
