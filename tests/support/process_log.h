// The process's event log for tests that check what a module logs: installed once per test
// process into a folder that outlives every test, read back line by line.
#pragma once

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/event_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

// The folder the process's log writes to, installed on first use.
inline const std::filesystem::path& process_log_folder() {
  static TempDir logs;
  static const bool installed = process_event_log().install(LogSettings{.folder = logs.path()});
  EXPECT_TRUE(installed) << "the process's log already writes elsewhere";
  return logs.path();
}

// The whole log so far; empty before the first line.
inline std::string process_log_text() {
  const std::filesystem::path file = process_log_folder() / "lanternwick.log";
  return std::filesystem::exists(file) ? TempDir::read(file) : std::string();
}

inline std::vector<std::string> process_log_lines() {
  std::istringstream lines(process_log_text());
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
