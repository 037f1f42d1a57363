#include "core/backups/backup_file.h"

#include <algorithm>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::string_view kNamePrefix = "lanternwick-backup-";
constexpr std::string_view kNameSuffix = ".json";
constexpr uint64_t kBackupIdLimit = 64;
constexpr size_t kKeptNewest = 10;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status read_u64(const json::Value& v, uint64_t& out) {
  if (!v.is_integer() || !v.get_u64(out)) return records::type_error(v, "u64");
  return {};
}

constexpr records::RecordField kEnvelopeFields[] = {
    {"format", true}, {"version", true}, {"created_at", true}, {"accounts", true}, {"missing", true},
    {"store", true},  {"key", true},     {"nonce", true},      {"data", true},
};
constexpr records::RecordShape kEnvelopeShape{.name = "struct Envelope", .fields = kEnvelopeFields};

}  // namespace

Result<std::string> backup_file_name(int64_t created_at, RandomSource& random) {
  LW_ASSIGN_OR_RETURN(std::string uuid, new_uuid_v4(random));
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return std::string(kNamePrefix) + std::to_string(created_at) + "-" + uuid + std::string(kNameSuffix);
}

bool is_backup_file_name(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return false;
  std::string_view middle = name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  const size_t hyphen = middle.find('-');
  if (hyphen == std::string_view::npos) return all_digits(middle);
  const std::string_view hex = middle.substr(hyphen + 1);
  return all_digits(middle.substr(0, hyphen)) && hex.size() == 32 &&
         std::all_of(hex.begin(), hex.end(), is_ascii_hex_digit);
}

std::string write_envelope(const Envelope& e) {
  std::string out = "{\n";
  auto member = [&](std::string_view key, const std::string& value_text, bool last = false) {
    out += "  ";
    json::append_quoted(out, key);
    out += ": " + value_text + (last ? "\n" : ",\n");
  };
  auto quoted = [](std::string_view text) {
    std::string q;
    json::append_quoted(q, text);
    return q;
  };
  member("format", quoted(e.format));
  member("version", std::to_string(e.version));
  member("created_at", std::to_string(e.created_at));
  member("accounts", std::to_string(e.accounts));
  member("missing", std::to_string(e.missing));
  member("store", quoted(e.store));
  member("key", quoted(e.key));
  member("nonce", quoted(e.nonce));
  member("data", quoted(e.data), true);
  out += "}";
  return out;
}

Result<Envelope> parse_envelope(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value root, json::read_strict(text));
  if (!root.is_object()) return records::type_error(root, "struct Envelope");
  Envelope e;
  LW_RETURN_IF_ERROR(records::read_record(root, kEnvelopeShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, e.format);
      case 1: return records::read_u32(v, e.version);
      case 2: return records::read_i64(v, e.created_at);
      case 3: return read_u64(v, e.accounts);
      case 4: return read_u64(v, e.missing);
      case 5: return records::read_text(v, e.store);
      case 6: return records::read_text(v, e.key);
      case 7: return records::read_text(v, e.nonce);
      default: return records::read_text(v, e.data);
    }
  }));
  return e;
}

bool is_backup_envelope(const Envelope& e) { return e.format == kBackupFormat && e.version == kBackupVersion; }

std::string backup_aad(int64_t created_at, std::string_view store, uint64_t accounts, uint64_t missing) {
  return std::string(kBackupFormat) + ":v" + std::to_string(kBackupVersion) + ":" + std::to_string(created_at) + ":" +
         std::string(store) + ":" + std::to_string(accounts) + ":" + std::to_string(missing);
}

std::optional<std::string> open_backup_data(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                            std::string_view data) {
  return aead_open(key, nonce, aad, data);
}

BackupRead read_backup_file(const std::filesystem::path& folder, std::string_view name) {
  auto fd = open_private_read((folder / std::string(name)).string());
  if (!fd.ok()) return {};
  auto bytes = read_private_fd(std::move(*fd), kMaxBackupFileBytes);
  if (!bytes.ok()) return {};
  auto envelope = parse_envelope(*bytes);
  if (!envelope.ok() || !is_backup_envelope(*envelope)) return {std::nullopt, BackupReadFault::not_backup};
  return {std::move(*envelope)};
}

namespace {

std::optional<std::string> read_backup_id(const std::string& path) {
  auto text = read_private_file(path, kBackupIdLimit);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  std::string trimmed(trim_unicode_white_space(*text));
  if (!is_canonical_uuid(trimmed)) return std::nullopt;
  return trimmed;
}

// The first identity of a data folder: written beside the file and moved into place only where
// nothing is, so of two first callers at once (a listing beside the monitor's first backup) both
// answer the one that was made. Nullopt when the file appeared meanwhile and holds no identity.
std::optional<Result<std::string>> make_first_backup_id(const std::string& path, const std::string& id,
                                                        RandomSource& random) {
  Result<std::string> temporary_name = new_uuid_v4(random);
  if (!temporary_name.ok()) return Result<std::string>(temporary_name.error());
  const std::string temporary = path + "." + *temporary_name;
  if (Status written = write_private_file(temporary, id); !written.ok()) {
    (void)platform::remove_file(temporary);
    return Result<std::string>(written.error());
  }
  const platform::OsStatus moved = platform::rename_into_free(temporary, path);
  if (moved.ok()) return Result<std::string>(id);
  (void)platform::remove_file(temporary);
  if (!moved.error().already_exists()) return Result<std::string>(Error{storage_message::kUnavailable});
  if (std::optional<std::string> theirs = read_backup_id(path)) return Result<std::string>(std::move(*theirs));
  return std::nullopt;
}

}  // namespace

Result<std::string> backup_id(const std::filesystem::path& data_dir, RandomSource& random) {
  const std::string path = (data_dir / kBackupIdFile).string();
  if (std::optional<std::string> id = read_backup_id(path)) return std::move(*id);
  LW_ASSIGN_OR_RETURN(std::string id, new_uuid_v4(random));
  if (const auto at = platform::link_status(path); !at.ok() && at.error().not_found()) {
    if (std::optional<Result<std::string>> made = make_first_backup_id(path, id, random)) return std::move(*made);
  } else if (std::optional<std::string> theirs = read_backup_id(path)) {
    return std::move(*theirs);  // made by another caller since the first read
  }
  LW_RETURN_IF_ERROR(write_private_file(path, id));
  return id;
}

std::vector<ListedBackup> list_backups(const std::filesystem::path& folder) {
  std::vector<ListedBackup> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !is_backup_file_name(name)) continue;
    BackupRead read = read_backup_file(folder, name);
    if (read.envelope) out.push_back({name, std::move(*read.envelope)});
  }
  std::stable_sort(out.begin(), out.end(), [](const ListedBackup& a, const ListedBackup& b) {
    return a.envelope.created_at > b.envelope.created_at;
  });
  return out;
}

Status create_backup_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.string()));
  const std::string path = (folder / std::string(name)).string();
  {
    LW_ASSIGN_OR_RETURN(UniqueFd reserved, open_private_new(path));
  }
  if (Status written = write_private_file(path, bytes); !written.ok()) {
    (void)platform::remove_file(path);
    return written;
  }
  return {};
}

void prune_backups(const std::filesystem::path& folder, std::string_view store_id) {
  std::vector<ListedBackup> own;
  for (ListedBackup& b : list_backups(folder)) {
    if (b.envelope.store == store_id) own.push_back(std::move(b));
  }
  if (own.size() <= kKeptNewest) return;
  // The most complete: most accounts, then fewest missing, then the latest; a later entry of the
  // list wins a full tie.
  const ListedBackup* best = nullptr;
  for (const ListedBackup& b : own) {
    if (!best) {
      best = &b;
      continue;
    }
    const Envelope &e = b.envelope, &m = best->envelope;
    if (e.accounts != m.accounts) {
      if (e.accounts > m.accounts) best = &b;
    } else if (e.missing != m.missing) {
      if (e.missing < m.missing) best = &b;
    } else if (e.created_at >= m.created_at) {
      best = &b;
    }
  }
  for (size_t i = kKeptNewest; i < own.size(); ++i) {
    if (own[i].file == best->file) continue;
    (void)platform::remove_file((folder / own[i].file).string());
  }
}

}  // namespace lanternwick
