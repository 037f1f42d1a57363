#include "proxy/proxy_record.h"

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"

namespace lanternwick {

namespace {
constexpr uint64_t kProxyRecordLimit = 4096;
}

std::optional<ProxyRecord> read_proxy_record(const std::filesystem::path& data_folder) {
  auto bytes = open_capability_file((data_folder / kProxyRecordFile).string(), kProxyRecordLimit);
  if (!bytes) return std::nullopt;
  auto value = json::read_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* protocol = value->find("protocol");
  const json::Value* port = value->find("port");
  const json::Value* token = value->find("token");
  uint64_t protocol_number = 0, port_number = 0;
  if (protocol == nullptr || !protocol->get_u64(protocol_number) || protocol_number != 1) return std::nullopt;
  if (port == nullptr || !port->get_u64(port_number) || port_number > UINT16_MAX) return std::nullopt;
  if (token == nullptr || !token->is_string()) return std::nullopt;
  return ProxyRecord{static_cast<uint16_t>(port_number), token->as_string()};
}

Status write_proxy_record(const std::filesystem::path& data_folder, const ProxyRecord& record) {
  auto value = json::Value::object({
      {"protocol", json::Value::unsigned_integer(1)},
      {"port", json::Value::unsigned_integer(record.port)},
      {"token", json::Value::string(record.token)},
  });
  return write_private_file((data_folder / kProxyRecordFile).string(), json::write_value(value));
}

}  // namespace lanternwick
