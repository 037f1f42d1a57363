// Machines known from seat moves and dispatch run homes: one entry per machine, the newest
// record's tool path, and no machine text that ssh would take for an option.
#include "core/remote/machine_sightings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

std::string seat(const std::string& event, const std::string& machine, int64_t at, const std::string& extra = "") {
  return R"({"at":)" + std::to_string(at) + R"(,"event":")" + event + R"(","account":"a","machine":")" + machine +
         R"(","pool":"p")" + extra + R"(,"ordered_by":"agent"})" + "\n";
}

void run_home(const TempDir& dir, const std::string& name, const std::string& json) {
  std::filesystem::create_directories(dir.path() / "remote-dispatch" / name);
  dir.write("remote-dispatch/" + name + "/.session.json", json);
}

TEST(MachineSightings, MergesSourcesAndSkipsUnsafeNames) {
  TempDir dir;
  dir.write("seats.jsonl", seat("granted", "mac", 10, R"(,"program":"/old/lw")") + seat("recalled", "mac", 30) +
                               seat("granted", "mac", 20, R"(,"program":"/new/lw")") +
                               seat("handed_over", "skip", 99) + seat("granted", "-oProxyCommand=x", 50) +
                               seat("granted", "two words", 50) + seat("granted", "early", 5));
  run_home(dir, "r1", R"({"launched_at":40,"dispatch":{"target":"mac","program":"/home/lw","data_dir":"/d"}})");
  run_home(dir, "r2", R"({"dispatch":{"target":"late"}})");
  run_home(dir, "r3", R"({"launched_at":1,"dispatch":{}})");
  run_home(dir, "r4", "not json");

  const auto list = read_remote_dispatch_homes(dir.path());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].machine, "late");  // no time: 0
  EXPECT_EQ(list[1].machine, "early");
  EXPECT_EQ(list[2], (MachineSighting{"mac", 40, {"moves", "dispatch"}, "/new/lw", "/d"}));

  EXPECT_EQ(machine_tool(dir.path(), "mac"), (RemoteTool{"/new/lw", "/d"}));
  EXPECT_EQ(machine_tool(dir.path(), "mac", "/given", std::nullopt), (RemoteTool{"/given", "/d"}));
  EXPECT_EQ(machine_tool(dir.path(), "unknown"), locate_machine_tool(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace lanternwick
