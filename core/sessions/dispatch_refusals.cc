#include "core/sessions/dispatch_refusals.h"

#include <array>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kFileLimit = 65536;

std::mutex& refusals_mutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::array<records::RecordField, 6> kFields = {
    {{"refused"}, {"newest_request"}, {"freed_at"}, {"waiting"}, {"waiting_since"}, {"newest_group"}}};
constexpr records::RecordShape kShape{"dispatch refusals", kFields, records::UnknownKeys::skip};

Result<int64_t> read_time(const json::Value& value) {
  int64_t t = 0;
  LW_RETURN_IF_ERROR(records::read_i64(value, t));
  return t;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}
json::Value optional_time(const std::optional<int64_t>& t) { return t ? json::Value::signed_integer(*t) : json::Value(); }

}  // namespace

DispatchRefusalsLock::DispatchRefusalsLock(const std::filesystem::path& data_folder) : held_(refusals_mutex()) {
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.mode = 0600;
  auto fd = platform::open_file((data_folder / "dispatch-refusals.lock").string(), options);
  if (!fd.ok()) return;
  (void)platform::change_descriptor_mode(fd->get(), 0600);
  if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return;
  file_ = std::move(*fd);
}

DispatchRefusals load_dispatch_refusals(const std::filesystem::path& data_folder) {
  auto text = read_private_file((data_folder / kDispatchRefusalsFile).string(), kFileLimit);
  if (!text.ok()) return {};
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return {};
  DispatchRefusals record;
  Status read = records::read_record(*value, kShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_list(v, record.refused, read_time);
      case 1: return records::read_optional_text(v, record.newest_request);
      case 2: return records::read_optional_i64(v, record.freed_at);
      case 3:
        if (!v.is_integer() || !v.get_u64(record.waiting)) return records::type_error(v, "u64");
        return {};
      case 4: return records::read_optional_i64(v, record.waiting_since);
      default: return records::read_optional_text(v, record.newest_group);
    }
  });
  if (!read.ok()) return {};
  return record;
}

void save_dispatch_refusals(const std::filesystem::path& data_folder, const DispatchRefusals& record) {
  json::Value::Items refused;
  for (int64_t t : record.refused) refused.push_back(json::Value::signed_integer(t));
  json::Value::Members members = {{"refused", json::Value::array(std::move(refused))},
                                  {"newest_request", optional_text(record.newest_request)},
                                  {"freed_at", optional_time(record.freed_at)},
                                  {"waiting", json::Value::unsigned_integer(record.waiting)},
                                  {"waiting_since", optional_time(record.waiting_since)}};
  if (record.newest_group) members.push_back({"newest_group", json::Value::string(*record.newest_group)});
  (void)write_private_file((data_folder / kDispatchRefusalsFile).string(),
                           json::write_value(json::Value::object(std::move(members))));
}

}  // namespace lanternwick
