// Which physical device each registered machine is, and which user on it: the person's own device
// names from "devices.json" (schema "devices/1"; the person's file, read as it is with links
// followed, at most 64 KiB; this program never writes it nor changes its mode), else the host of
// the machine's identity, the local computer being "this_computer". Machines of one label are
// numbered by age from 1.
// Thread-safety: pure functions over the caller's copies; the read blocks for one small file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/organization_records.h"

namespace lanternwick {

inline constexpr char kDevicesFile[] = "devices.json";
inline constexpr uint64_t kDevicesLimit = 65536;

// Normalised key (trimmed, ASCII lower case) to the device name.
using DeviceNames = std::map<std::string, std::string>;
// A machine's pool to its device label and user number.
using DeviceLabels = std::map<std::string, std::pair<std::string, int64_t>>;

DeviceNames read_device_names(const std::filesystem::path& data_dir);
DeviceLabels device_labels(const DeviceNames& names, const std::vector<Machine>& machines);
bool loopback_host(std::string_view host);

}  // namespace lanternwick
