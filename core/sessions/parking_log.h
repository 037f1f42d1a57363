// The person's parking choices, "parking.json" (whether idle sessions are parked by themselves,
// after how many idle minutes, and which folders are never parked), and the parking log
// "parking.jsonl": one JSON line per step of parking or waking a session, the newest 500 kept,
// each append under "parking.lock". The log is the only record of which sessions are parked.
// Thread-safety: no state; any thread. Every call blocks on the file system; appends wait for
// the lock file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace parking_message {
inline constexpr char kUnreadable[] =
    "The parking settings (parking.json) could not be read. Set them again, or delete parking.json.";
inline constexpr char kOutOfRange[] = "Give the idle time from 15 to 1440 minutes, and protected folders as absolute paths.";
inline constexpr char kNotSaved[] = "The parking settings could not be saved.";
inline constexpr char kUnreadableKept[] =
    "The parking settings (parking.json) could not be read, so nothing was changed and the file was kept. Repair "
    "or delete parking.json, then set them again.";
}  // namespace parking_message

struct ParkingSettings {
  bool on = false;
  uint32_t idle_minutes = 30;                 // 15 to 1440
  std::vector<std::string> protect_folders;  // at most 200, each absolute
  friend bool operator==(const ParkingSettings&, const ParkingSettings&) = default;
};

// The settings; the defaults when "parking.json" does not exist. A file that cannot be read, is
// over 64 KiB, is not of the settings' shape (an object, or the three values as an array) or
// breaks a rule fails with `kUnreadable` (code "unreadable").
Result<ParkingSettings> load_parking_settings(const std::filesystem::path& data_folder);

// Writes the settings compactly ("on", "idle_minutes", "protect_folders"); `kOutOfRange` (code
// "out_of_range") writes nothing.
Status save_parking_settings(const std::filesystem::path& data_folder, const ParkingSettings& settings);

// The log's lines that parse as JSON, in file order; none for a missing or unreadable log or one
// over 512 KiB. Bytes that are not UTF-8 are replaced before parsing.
std::vector<json::Value> read_parking_log(const std::filesystem::path& data_folder);

// Appends the compact text of `line` under "parking.lock"; failures are not reported.
void parking_log_locked(const std::filesystem::path& data_folder, const json::Value& line);

}  // namespace lanternwick
