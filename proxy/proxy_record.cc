#include "proxy/proxy_record.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "core/files/private_storage.h"

namespace lanternwick {

namespace {
constexpr uint64_t kProxyRecordLimit = 4096;

bool is_proxy_token(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

}  // namespace

std::optional<ProxyRecord> read_proxy_record(const std::filesystem::path& data_folder) {
  auto bytes = open_capability_file((data_folder / kProxyRecordFile).string(), kProxyRecordLimit);
  if (!bytes) return std::nullopt;
  auto value = json::read_strict(*bytes);
  if (!value) return std::nullopt;
  // The three values by name, each exactly once and nothing else, or as an array in field order.
  const json::Value *protocol = nullptr, *port = nullptr, *token = nullptr;
  if (value->is_object()) {
    if (value->members().size() != 3) return std::nullopt;
    for (const char* key : {"protocol", "port", "token"}) {
      if (value->count(key) != 1) return std::nullopt;
    }
    protocol = value->find("protocol");
    port = value->find("port");
    token = value->find("token");
  } else if (value->is_array() && value->items().size() == 3) {
    protocol = &value->items()[0];
    port = &value->items()[1];
    token = &value->items()[2];
  } else {
    return std::nullopt;
  }
  uint64_t protocol_number = 0, port_number = 0;
  if (!protocol->get_u64(protocol_number) || protocol_number != 1) return std::nullopt;
  if (!port->get_u64(port_number) || port_number == 0 || port_number > UINT16_MAX) return std::nullopt;
  if (!token->is_string() || !is_proxy_token(token->as_string())) return std::nullopt;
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
