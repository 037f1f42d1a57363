// The saved analytics state "analytics-state.json" of the data folder: the person's choice about
// usage counts, the notice they were shown, and the markers the uploads and the daily record keep.
// Written compact in declaration order, optional members left out as noted; read strictly (a
// repeated member, a wrong type or a larger file than 1 MiB is unreadable; unknown members are
// skipped).
// Thread-safety: no state; the file calls block, so asynchronous callers use the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kAnalyticsStateFile[] = "analytics-state.json";
inline constexpr uint64_t kAnalyticsStateReadLimit = uint64_t{1} << 20;
// The version of the notice the window shows now.
inline constexpr uint32_t kAnalyticsNoticeVersion = 2;
// The rule number a new state is made with.
inline constexpr uint32_t kAnalyticsStateRule = 3;

// An account as last seen: its provider ("claude", "codex") and kind ("api_key", "setup_token",
// "oauth").
using KnownAccount = std::pair<std::string, std::string>;

struct AnalyticsState {
  uint32_t rule = 0;
  bool installed = false;
  std::optional<int64_t> disclosed_at;
  std::optional<bool> enabled;  // none: the person made no choice
  std::optional<int64_t> notice_at;
  uint32_t notice_version = 0;  // written only when not 0
  uint32_t shown_version = 0;   // written only when not 0
  bool sent = false;            // written only when true
  bool shared_no = false;       // written only when true
  std::optional<int64_t> active_day;
  std::optional<std::map<std::string, KnownAccount>> known;  // by account id; none until tracked
  bool machine_first = false;  // written only when true
  friend bool operator==(const AnalyticsState&, const AnalyticsState&) = default;
};

std::string analytics_state_text(const AnalyticsState& state);
Result<AnalyticsState> parse_analytics_state(std::string_view bytes);

// The saved state, none when the file is missing; an error when it cannot be read.
Result<std::optional<AnalyticsState>> load_analytics_state(const std::filesystem::path& file);
// Replaces the file through the private write.
Status save_analytics_state(const std::filesystem::path& file, const AnalyticsState& state);
// Renames a state file that cannot be read to "<name>.damaged-<now>", so that the fresh state
// written in its place does not destroy the choice it may hold; the rename's failure is the
// answer, and the file is then left where it is.
Status set_aside_analytics_state(const std::filesystem::path& file, int64_t now);

}  // namespace lanternwick
