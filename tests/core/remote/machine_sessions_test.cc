// The session rows of other machines: each answer says how the read went, in one word, and one
// machine that fails never spoils the answers of the others.
#include "core/remote/machine_sessions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;

MachineTarget target(const std::string& machine) { return MachineTarget{MachineSighting{.machine = machine}, {}}; }

SshRunner answering(Result<std::string> reply, int* runs = nullptr) {
  return [reply, runs](const std::vector<std::string>&, const std::optional<std::string>&) {
    if (runs) ++*runs;
    return reply;
  };
}

TEST(MachineSessions, OneWordForEachWayTheReadCanGo) {
  struct Case {
    const char* name;
    Result<std::string> reply;
    std::string expected;
  };
  const Case cases[] = {
      {"empty rows", std::string(R"({"rows":[]})" "\n"),
       R"({"counts":null,"degraded":null,"machine":"peer","read_at":1800000000,"rows":[],"status":"read"})"},
      {"full answer", std::string(R"({"counts":{"running":1},"degraded":["tree"],"rows":[{"id":"s1"}]})"),
       R"({"counts":{"running":1},"degraded":["tree"],"machine":"peer","read_at":1800000000,"rows":[{"id":"s1"}],)"
       R"("status":"read"})"},
      {"rows not an array", std::string(R"({"rows":{}})"),
       R"({"machine":"peer","read_at":1800000000,"status":"bad_answer"})"},
      {"tool failure reply", Result<std::string>(Error{R"({"ok":false,"error":"Store busy"})", "remote_refused"}),
       R"({"machine":"peer","read_at":1800000000,"status":"bad_answer"})"},
      {"older tool", std::string("Invalid arguments. Run lanternwick --help.\nsh: command not found\n"),
       R"({"machine":"peer","read_at":1800000000,"status":"too_old"})"},
      {"no tool there", std::string("sh: 1: lanternwick: command not found\n"),
       R"({"machine":"peer","read_at":1800000000,"status":"no_lanternwick"})"},
      {"plain text", std::string("hello\n"), R"({"machine":"peer","read_at":1800000000,"status":"bad_answer"})"},
      {"ssh timed out", Result<std::string>(Error{"ssh timed out.", "ssh_timed_out"}),
       R"({"machine":"peer","read_at":1800000000,"status":"unreachable"})"},
  };
  ManualClock clock{kNow};
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_value(query_machine_sessions(target("peer"), answering(c.reply), clock)), c.expected)
        << c.name;
  }
}

TEST(MachineSessions, MachineNamesSshWouldMisreadAreNeverRun) {
  ManualClock clock{kNow};
  int runs = 0;
  for (const std::string& machine : {std::string(), std::string("-oProxyCommand=touch /tmp/pwn")}) {
    EXPECT_EQ(json::write_value(query_machine_sessions(target(machine), answering(std::string("{\"rows\":[]}"), &runs),
                                                       clock)),
              R"({"machine":")" + machine + R"(","read_at":1800000000,"status":"unreachable"})");
  }
  EXPECT_EQ(runs, 0);
}

TEST(MachineSessions, TargetsFoldByWhatSshReachesAndKeepTheirOrder) {
  auto seen = [](std::string machine, std::vector<std::string> known_by, std::optional<std::string> program) {
    return MachineSighting{.machine = std::move(machine), .known_by = std::move(known_by), .program = std::move(program)};
  };
  TargetResolver key = [](const std::string& m) -> std::optional<std::string> {
    if (m == "lost") return std::nullopt;
    return "me@mac:22";
  };
  const std::vector<MachineTarget> targets = merge_machine_targets(
      {seen("mac", {"moves"}, std::nullopt), seen("lost", {"moves"}, std::nullopt),
       seen("mac.local", {"dispatch", "moves"}, "/opt/lw"), seen("lost", {"dispatch"}, std::nullopt),
       seen("Mac", {}, "/other")},
      key);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].sighting.machine, "mac");
  EXPECT_EQ(targets[0].aliases, (std::vector<std::string>{"mac.local", "Mac"}));
  EXPECT_EQ(targets[0].sighting.known_by, (std::vector<std::string>{"moves", "dispatch"}));
  EXPECT_EQ(targets[0].sighting.program, "/opt/lw");
  EXPECT_EQ(targets[1].sighting.machine, "lost");
  EXPECT_EQ(targets[2].sighting.machine, "lost");
  EXPECT_TRUE(targets[2].aliases.empty());
}

TEST(MachineSessions, AFailedWorkerAnswersBadAnswerInItsPlace) {
  TempDir dir;
  auto grant = [](int at, const std::string& machine) {
    return R"({"at":)" + std::to_string(at) + R"(,"event":"granted","account":"a","machine":")" + machine +
           R"(","pool":"p","ordered_by":"agent"})" + "\n";
  };
  dir.write("seats.jsonl", grant(1, "first") + grant(2, "breaks") + grant(3, "last"));
  SshRunner runner = [](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
    if (args.front() == "breaks") throw std::runtime_error("worker failed");
    return std::string(R"({"rows":[]})");
  };
  TargetResolver key = [](const std::string& m) -> std::optional<std::string> { return m + "@h:22"; };
  ManualClock clock{kNow};
  const json::Value::Items answers = machine_session_rows(dir.path(), runner, key, clock);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(json::write_value(*answers[0].find("machine")), R"("first")");
  EXPECT_EQ(json::write_value(answers[1]), R"({"status":"bad_answer"})");
  EXPECT_EQ(json::write_value(*answers[2].find("status")), R"("read")");
  TempDir empty;
  EXPECT_TRUE(machine_session_rows(empty.path(), runner, key, clock).empty());
}

}  // namespace
}  // namespace lanternwick
