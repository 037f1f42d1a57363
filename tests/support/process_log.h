// The process's event log for tests that check what a module logs: installed once per test
// process into a folder that outlives every test, read back line by line.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/event_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

inline std::vector<std::string> process_log_lines() {
  static TempDir logs;
  static const bool installed = process_event_log().install(LogSettings{.folder = logs.path()});
  EXPECT_TRUE(installed) << "the process's log already writes elsewhere";
  std::istringstream lines(TempDir::read(logs / "lanternwick.log"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// The number of logged lines that hold every one of `parts`.
inline size_t logged_count(std::initializer_list<std::string> parts) {
  const auto lines = process_log_lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
  }));
}

}  // namespace lanternwick::testing
