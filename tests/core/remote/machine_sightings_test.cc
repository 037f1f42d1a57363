// Machines known from seat moves and dispatch run homes: one entry per machine, the newest
// record's tool path, and no machine text that ssh would take for an option; the tool to run on a
// machine, from its newest grant or from the known machines.
#include "core/remote/machine_sightings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}

// The tool on a machine comes from the newest grant to exactly that machine, each of its two
// fields on its own; what older records, recalls or dispatch homes said does not mix in.
TEST(MachineSightings, TheToolIsTheNewestGrantsAlone) {
  const RemoteTool standard = locate_machine_tool(std::nullopt, std::nullopt);
  std::string older;  // 1000 records after it push the first grant out of sight
  older += seat("granted", "mac", 1, R"(,"program":"/far/lw")");
  for (int i = 0; i < 1000; ++i) older += seat("handed_over", "other", 2);
  struct Case {
    const char* what;
    std::string journal;
    std::optional<std::string> program, folder;
    RemoteTool expected;
  };
  const std::vector<Case> cases = {
      {"no records", "", std::nullopt, std::nullopt, standard},
      {"the newer grant wins, its missing folder is the default",
       seat("granted", "mac", 10, R"(,"program":"/old/lw","data_dir":"/old")") +
           seat("granted", "mac", 20, R"(,"program":"/new/lw")"),
       std::nullopt, std::nullopt, {"/new/lw", std::nullopt}},
      {"a newer recall is passed over",
       seat("granted", "mac", 10, R"(,"program":"/g/lw","data_dir":"/g")") +
           seat("recalled", "mac", 20, R"(,"program":"/r/lw","data_dir":"/r")"),
       std::nullopt, std::nullopt, {"/g/lw", "/g"}},
      {"an empty program is taken as it is", seat("granted", "mac", 10, R"(,"program":"")"), std::nullopt,
       std::nullopt, {"", std::nullopt}},
      {"the machine matches exactly", seat("granted", "Mac", 10, R"(,"program":"/x/lw")"), std::nullopt,
       std::nullopt, standard},
      {"a given program keeps the grant's folder",
       seat("granted", "mac", 10, R"(,"program":"/g/lw","data_dir":"/g")"), "/given", std::nullopt, {"/given", "/g"}},
      {"a given folder keeps the grant's program",
       seat("granted", "mac", 10, R"(,"program":"/g/lw","data_dir":"/g")"), std::nullopt, "/f", {"/g/lw", "/f"}},
      {"a grant older than the last 1000 records is not seen", older, std::nullopt, std::nullopt, standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("seats.jsonl", c.journal);
    run_home(dir, "r1", R"({"launched_at":40,"dispatch":{"target":"mac","program":"/home/lw","data_dir":"/d"}})");
    EXPECT_EQ(machine_tool(dir.path(), "mac", c.program, c.folder), c.expected);
  }
}

// The known machines' tool place: the first sighting of exactly that machine, whichever record
// named it, each of its two fields on its own, the caller's values first.
TEST(MachineSightings, TheKnownMachinesPlaceTheTool) {
  const RemoteTool standard = locate_machine_tool(std::nullopt, std::nullopt);
  const std::string sent_there = R"({"launched_at":5,"dispatch":{"target":"mac","program":"/opt/lw","data_dir":"/d"}})";
  struct Case {
    const char* what;
    std::string journal, home;
    std::optional<std::string> program, folder;
    RemoteTool expected;
  };
  const std::vector<Case> cases = {
      {"an unknown machine", seat("granted", "other", 10, R"(,"program":"/o/lw")"), "", std::nullopt, std::nullopt,
       standard},
      {"a machine only a run sent there names", "", sent_there, std::nullopt, std::nullopt, {"/opt/lw", "/d"}},
      {"a program without a folder", seat("granted", "mac", 10, R"(,"program":"/g/lw")"), "", std::nullopt,
       std::nullopt, {"/g/lw", std::nullopt}},
      {"a recall names it too", seat("recalled", "mac", 10, R"(,"program":"/r/lw","data_dir":"/r")"), "",
       std::nullopt, std::nullopt, {"/r/lw", "/r"}},
      {"a given program keeps the known folder", "", sent_there, "/given", std::nullopt, {"/given", "/d"}},
      {"a program that is no text", "", R"({"launched_at":5,"dispatch":{"target":"mac","program":7}})",
       std::nullopt, std::nullopt, standard},
      {"the machine matches exactly", seat("granted", "Mac", 10, R"(,"program":"/x/lw")"), "", std::nullopt,
       std::nullopt, standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("seats.jsonl", c.journal);
    if (!c.home.empty()) run_home(dir, "r1", c.home);
    EXPECT_EQ(locate_machine_tool(dir.path(), "mac", c.program, c.folder), c.expected);
  }
}

}  // namespace
}  // namespace lanternwick
