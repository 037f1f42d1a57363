// "coverage.json": the latest coverage picture of the subscription groups — the groups in use
// without an account with room for a provider (gaps), here or on another machine that uses the
// group, and the groups whose accounts with room run out before any comes back (at risk). The
// monitor's coverage update alone writes it; the health report reads it. A cache of derived
// facts: losing it costs only the start times of open gaps.
// Thread-safety: plain values and pure functions; the file is replaced by one rename, so a reader
// on any thread sees one whole version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kCoverageFile[] = "coverage.json";
inline constexpr uint64_t kCoverageLimit = 262'144;

struct CoverageGap {
  std::string pool;
  std::string provider;            // "claude" or "codex"
  std::optional<std::string> machine;  // none for a gap on this machine
  int64_t since = 0;
  bool critical = false;
  uint8_t layer = 3;
  uint64_t accounts = 0;
  bool fed = false;
  friend bool operator==(const CoverageGap&, const CoverageGap&) = default;
};

struct AtRisk {
  std::string pool;
  std::string provider;
  bool critical = false;
  friend bool operator==(const AtRisk&, const AtRisk&) = default;
};

struct CoverageState {
  std::vector<CoverageGap> gaps;
  std::vector<AtRisk> at_risk;
  friend bool operator==(const CoverageState&, const CoverageState&) = default;
};

Result<CoverageState> parse_coverage_report(std::string_view text);
// Never fails: a missing, unreadable, oversized or damaged file reads as an empty state.
CoverageState read_coverage_report(const std::filesystem::path& data_dir);
// The compact text: "gaps" always, "at_risk" only when some group is at risk.
std::string coverage_report_text(const CoverageState& state);

}  // namespace lanternwick
