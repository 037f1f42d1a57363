// The status read another machine makes of this one ("--json remote-status"), end to end: the
// real tool answers from its running service, and the asking side's refresh reads that answer as
// a full status read: the accounts matched to its own, the session counts, the health and the
// capacity, and the groups short of accounts here or at risk.
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "core/log/event_log.h"
#include "core/remote/remote_usage_refresh.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

// A gap on this computer, a gap this computer saw on another machine (that machine reports its
// own), and a group at risk.
constexpr char kCoverage[] =
    R"({"gaps":[{"pool":"default","provider":"claude","since":1700000000,"critical":true,"layer":1,"accounts":0,"fed":false},)"
    R"({"pool":"far-group","provider":"codex","machine":"far","since":5,"critical":false,"layer":3,"accounts":1,"fed":false}],)"
    R"("at_risk":[{"pool":"default","provider":"codex","critical":false}]})";

class MachineStatus : public Tool {
 protected:
  // Runs what the refresh sends to "peer" with this fixture's tool and data folder in place of
  // the tool path it names, and keeps each command line.
  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      const std::string& line = args.back();
      sent_.push_back(line);
      const size_t words = line.find("' '");
      if (args.front() != "peer" || words == std::string::npos) return Error{"ssh: no such machine.", "ssh_failed"};
      const std::string command = "'" + std::string(kToolPath) + "' '--data-dir' '" + data() + line.substr(words);
      ChildResult r = run_child({"/bin/sh", "-c", command}, env());
      if (r.exit_code != 0) return Error{r.out + r.err, "remote_refused"};
      return r.out;
    };
  }
  std::vector<std::string> sent_;
};

TEST_F(MachineStatus, TheOtherMachineReadsAccountsSessionsHealthAndShortGroupsInOneCall) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(answer(tool({"op", "-"}, add_operation("One", claude_sign_in("one")))).is_object());
  std::ofstream(fs::path(data()) / "coverage.json") << kCoverage;

  const ChildResult answered = tool({"--json", "remote-status"});
  ASSERT_EQ(answered.exit_code, 0) << answered.err;
  const auto answer = json::read_strict(answered.out);
  ASSERT_TRUE(answer.ok() && answer->is_object()) << answered.out;
  for (const char* key : {"accounts", "at_risk", "health", "sessions", "short"}) {
    EXPECT_NE(answer->find(key), nullptr) << key;
  }
  EXPECT_EQ(answered.out.find("sk-ant-"), std::string::npos) << "a secret reached the answer";

  TempDir here;
  ManualClock clock(1'800'000'000);
  EventLog log(clock);
  Snapshot snapshot;
  snapshot.machines = {Machine{.pool = "machine_peer", .name = "peer"}};
  snapshot.accounts = {Account{.id = "mine", .label = "One", .provider = Provider::claude, .pool = "machine_peer"}};
  const RefreshCounts counts = read_remote_tool_state(here.path(), snapshot, clock.unix_now_secs(), runner(), log);
  EXPECT_EQ(counts.read, 1u);
  EXPECT_EQ(counts.failed, 0u);
  ASSERT_EQ(sent_.size(), 1u) << "the full status read answers in one call";
  EXPECT_NE(sent_[0].find("'remote-status'"), std::string::npos) << sent_[0];

  const RemoteUsage usage = read_remote_usage(here.path());
  ASSERT_EQ(usage.count("peer"), 1u);
  const MachineRead& read = usage.at("peer");
  EXPECT_EQ(read.call, "status");
  EXPECT_EQ(read.reason, std::nullopt);
  ASSERT_EQ(read.accounts.size(), 1u);
  EXPECT_EQ(read.accounts[0].id, "mine");
  ASSERT_TRUE(read.sessions.has_value());
  EXPECT_EQ(read.sessions->counts.count("needs_you"), 1u);
  ASSERT_TRUE(read.health.has_value());
  EXPECT_EQ(read.health->checks.count("owner"), 1u);
  EXPECT_TRUE(read.pool.has_value());  // its count is of the agents running on this computer, whoever started them
  ASSERT_TRUE(read.short_groups.has_value());
  ASSERT_EQ(read.short_groups->size(), 1u);
  EXPECT_EQ((*read.short_groups)[0], (ShortGroup{.pool = "default", .provider = "claude", .critical = true, .since = 1'700'000'000}));
  ASSERT_TRUE(read.at_risk_groups.has_value());
  ASSERT_EQ(read.at_risk_groups->size(), 1u);
  EXPECT_EQ((*read.at_risk_groups)[0], (ShortGroup{.pool = "default", .provider = "codex"}));
}

TEST_F(MachineStatus, APersonReadsItAsLinesAndTables) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  std::ofstream(fs::path(data()) / "coverage.json") << kCoverage;
  const ChildResult r = tool({"remote-status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("No accounts."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SHORT GROUP"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("far-group"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lanternwick::testing
