// Lanes, the words for the kind of work of a start ("other", "hotfix", "orvane", "research",
// "protected"), and the lane floors file that gives lanes a floor, a cap, slots and protection:
// ORVANE_LANE_FLOORS when set, else the machine-wide "/var/lib/merrowind-agent/lane-floors.json"
// when it exists, else "~/.config/orvane/lane-floors.json" (schema "lane-floors/1"). The file is
// only read, opened without blocking (a named pipe there is refused at once) and within 64 KiB.
// Each read's outcome word is kept; "lane_floors" is logged when it changes.
// Thread-safety: any thread; the kept outcome word sits behind its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kMachineLaneFloorsPath[] = "/var/lib/merrowind-agent/lane-floors.json";
inline constexpr uint64_t kLaneFloorsLimit = 65'536;

bool is_known_lane(std::string_view lane);

struct LaneFloor {
  std::string lane;
  std::vector<std::string> classes;
  std::optional<uint32_t> cap_percent;
  uint32_t floor_percent = 0;
  uint32_t slots = 0;
  bool is_protected = false;
};

void keep_known_lanes(std::vector<LaneFloor>& floors);

struct LaneFloorsRead {
  enum class State { read, absent, failed };
  State state = State::absent;
  std::string word;  // "read", "absent" or the error word
  std::optional<int64_t> revision;
  std::vector<LaneFloor> floors;  // known lanes only, in file order
};

// The path the lane floors are read from.
std::string lane_floors_path(const platform::EnvLookup& env = platform::process_env);

// Reads and checks the lane floors text; never fails (the outcome carries the error word).
LaneFloorsRead parse_lane_floors(std::string_view text);

LaneFloorsRead load_lane_floors(const platform::EnvLookup& env = platform::process_env);

std::optional<std::string> last_lane_floors_outcome();

}  // namespace lanternwick
