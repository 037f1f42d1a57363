#include "tests/support/stand_in_runs.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/json/json_reader.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<StandInRun> stand_in_runs(const fs::path& folder) {
  struct Written {
    fs::file_time_type at;
    StandInRun run;
  };
  std::vector<Written> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".json") continue;
    auto run = json::read_strict(TempDir::read(entry.path()));
    const auto at = fs::last_write_time(entry.path(), ec);
    if (!run.ok() || ec) continue;
    found.push_back({at, {std::stoi(entry.path().stem().string()), *run}});
  }
  std::sort(found.begin(), found.end(), [](const Written& a, const Written& b) { return a.at < b.at; });
  std::vector<StandInRun> runs;
  for (auto& written : found) runs.push_back(std::move(written.run));
  return runs;
}

StandInRun wait_for_stand_in_run(const fs::path& folder, std::size_t count) {
  for (;;) {
    auto runs = stand_in_runs(folder);
    if (runs.size() >= count) return std::move(runs[count - 1]);
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace lanternwick::testing
