// "proxy.json" in the data folder: how agents reach the proxy. {"protocol":1,"port":P,"token":T},
// compact, in that order, a private file of mode 0600. Whoever reads the token can use every
// account through the proxy, so a file that the group or others may read is refused as spent.
// Thread-safety: no state; every call blocks on the file system (run it through the bridge).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kProxyRecordFile[] = "proxy.json";

struct ProxyRecord {
  uint16_t port = 0;
  std::string token;
  friend bool operator==(const ProxyRecord&, const ProxyRecord&) = default;
};

// The record, or none when the file is missing, larger than 4096 bytes, readable by the group or
// others, or not a record of protocol 1 with a port from 1 and a token of 64 hexadecimal digits.
// The object holds exactly the three members; the same three values in an array are accepted.
std::optional<ProxyRecord> read_proxy_record(const std::filesystem::path& data_folder);

// Replaces the file at once (synced, then renamed into place).
Status write_proxy_record(const std::filesystem::path& data_folder, const ProxyRecord& record);

}  // namespace lanternwick
