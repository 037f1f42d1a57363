#include "core/statistics/installation_record.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {

namespace {

Error unreadable() { return Error{installation_message::kUnreadable}; }
Error unavailable() { return Error{installation_message::kFolderUnavailable}; }

// The bytes of the file, or none when nothing is at the path.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& file) {
  if (auto status = platform::link_status(file.string()); !status.ok() && status.error().not_found()) {
    return std::optional<std::string>();
  }
  auto bytes = read_private_file(file.string(), kInstallationReadLimit);
  if (!bytes.ok()) return unreadable();
  return std::optional<std::string>(std::move(*bytes));
}

std::string pretty_text(const Installation& record) {
  std::string out = "{\n  \"version\": " + std::to_string(record.version) + ",\n  \"id\": ";
  json::append_quoted(out, record.id);
  out += ",\n  \"analytics\": ";
  out += record.analytics ? "true" : "false";
  out += ",\n  \"created_at\": " + std::to_string(record.created_at) + "\n}";
  return out;
}

}  // namespace

Result<Installation> parse_installation(std::string_view bytes) {
  auto value = json::read_strict(bytes);
  if (!value.ok() || !value->is_object() || json::has_repeated_key(*value)) return unreadable();
  Installation record;
  bool have_version = false;
  bool have_id = false;
  for (json::Member& m : value->members()) {
    if (m.key == "version") {
      uint64_t v = 0;
      if (!m.value.get_u64(v) || v > UINT32_MAX) return unreadable();
      record.version = static_cast<uint32_t>(v);
      have_version = true;
    } else if (m.key == "id") {
      if (!m.value.is_string() || !is_uuid_text(m.value.as_string())) return unreadable();
      record.id = m.value.as_string();
      have_id = true;
    } else if (m.key == "analytics") {
      if (!m.value.is_bool()) return unreadable();
      record.analytics = m.value.as_bool();
    } else if (m.key == "created_at") {
      if (!m.value.get_i64(record.created_at)) return unreadable();
    } else {
      record.others.push_back(std::move(m));
    }
  }
  if (!have_version || !have_id) return unreadable();
  return record;
}

Result<LoadedInstallation> load_installation(const std::filesystem::path& data_folder, const Clock& clock,
                                             RandomSource& random) {
  const std::filesystem::path file = data_folder / kInstallationFile;
  LW_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_if_present(file));
  if (bytes) {
    LW_ASSIGN_OR_RETURN(Installation record, parse_installation(*bytes));
    return LoadedInstallation{std::move(record), false};
  }
  if (!ensure_private_dir(data_folder.string()).ok()) return unavailable();
  auto id = new_uuid_v4(random);
  auto temporary_name = new_uuid_v4(random);
  if (!id.ok() || !temporary_name.ok()) return unavailable();
  Installation record;
  record.id = *id;
  record.created_at = std::max<int64_t>(clock.unix_now_secs(), 0);

  const std::string temporary = (data_folder / (".installation.json." + *temporary_name)).string();
  {
    auto fd = open_private_new(temporary);
    if (!fd.ok()) return unavailable();
    if (!write_all(fd->get(), pretty_text(record)) || !full_sync(fd->get())) {
      (void)platform::remove_file(temporary);
      return unavailable();
    }
  }
  const platform::OsStatus linked = platform::link_file(temporary, file.string());
  (void)platform::remove_file(temporary);
  if (linked.ok()) return LoadedInstallation{std::move(record), true};
  if (!linked.error().already_exists()) return unavailable();
  // Another process made the file since the first read: its record holds.
  LW_ASSIGN_OR_RETURN(std::optional<std::string> again, read_if_present(file));
  if (!again) return unreadable();
  LW_ASSIGN_OR_RETURN(Installation theirs, parse_installation(*again));
  return LoadedInstallation{std::move(theirs), false};
}

Result<std::optional<Installation>> read_installation(const std::filesystem::path& data_folder) {
  LW_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_if_present(data_folder / kInstallationFile));
  if (!bytes) return std::optional<Installation>();
  LW_ASSIGN_OR_RETURN(Installation record, parse_installation(*bytes));
  return std::optional<Installation>(std::move(record));
}

Result<std::optional<std::string>> read_installation_id(const std::filesystem::path& data_folder) {
  LW_ASSIGN_OR_RETURN(std::optional<Installation> record, read_installation(data_folder));
  if (!record) return std::optional<std::string>();
  return std::optional<std::string>(std::move(record->id));
}

}  // namespace lanternwick
