#include "core/records/store_file.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/records/record_reader.h"

namespace lanternwick {
namespace {

constexpr uint32_t kNewestSchemaVersion = 18;

constexpr records::RecordField kDiskFields[] = {{"schema_version", true}, {"snapshot", true}};
constexpr records::RecordShape kDiskShape{.name = "Disk", .fields = kDiskFields};

Result<StoreFile> parse_disk(std::string_view bytes) {
  LW_ASSIGN_OR_RETURN(json::Value root, json::read_strict(bytes));
  StoreFile file;
  LW_RETURN_IF_ERROR(records::read_record(root, kDiskShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_u32(v, file.schema_version);
    return records::assign(read_snapshot(v), file.snapshot);
  }));
  return file;
}

}  // namespace

Result<StoreFile> read_store_file(std::string_view bytes) {
  if (bytes.size() > kStoreFileMaxBytes) return Error{std::string(kStoreTooLargeMessage)};
  auto file = parse_disk(bytes);
  if (!file.ok()) return Error{std::string(kStoreCorruptMessage)};
  if (file->schema_version < 1 || file->schema_version > kNewestSchemaVersion) {
    return Error{std::string(kStoreVersionMessage)};
  }
  return file;
}

Result<std::string> store_file_text(const Snapshot& snapshot) {
  json::Writer w;
  w.begin_object();
  w.key("schema_version").unsigned_integer(store_schema_version(snapshot));
  w.key("snapshot");
  write_snapshot(w, snapshot);
  w.end_object();
  std::string text = std::move(w).take();
  if (text.size() > kStoreFileMaxBytes) return Error{std::string(kStoreTooLargeMessage)};
  return text;
}

}  // namespace lanternwick
