// The remote usage refresh against a stand-in for the other machines: what it asks, when, and
// what it keeps of each answer, refusal and silence; and the lease renewal after a good read.
#include "core/remote/remote_usage_refresh.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json_writer.h"
#include "core/remote/lease_renewal.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
const std::string kAccounts = R"([{"label":"work","provider":"claude","usage":{"used_percent":40,"observed_at":5}}])";
const std::string kStatus = R"({"accounts":)" + kAccounts +
                            R"(,"sessions":{"counts":{"needs_you":1},"rows":[{"id":"s","group":"needs_you","why":"stuck"}]},
  "health":{"schema":"agent-health/1","state":"ok","checks":[{"id":"owner","state":"ok"}],"pool":{"used":2,"cap":4}}})";
const std::string kRows = R"({"rows":[{"id":"r","group":"running","why":"busy"}],"degraded":[]})";
const std::string kInvalid = R"({"ok":false,"error":"Invalid arguments. Run lanternwick --help."})";
const std::string kDelegatedOnly = R"({"ok":false,"error":"This entry answers only for delegated seats."})";

// The other machines: per machine, the answer to each command (the command's last word decides,
// "list" for the account list), and every command sent.
struct StandIn {
  std::map<std::string, std::map<std::string, Result<std::string>>> answers;
  std::vector<std::vector<std::string>> sent;

  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      sent.push_back(args);
      const std::string& line = args.back();
      const size_t last = line.rfind(" '");
      const std::string word = line.substr(last + 2, line.size() - last - 3);
      auto machine = answers.find(args.front());
      if (machine == answers.end()) return Error{"ssh failed.", "ssh_failed"};
      auto answer = machine->second.find(word);
      if (answer == machine->second.end()) return Error{kInvalid, "remote_refused"};
      return answer->second;
    };
  }
  void answer(const std::string& machine, const std::string& word, Result<std::string> text) {
    answers[machine].insert_or_assign(word, std::move(text));
  }
  size_t count(const std::string& word) const {
    size_t n = 0;
    for (const auto& args : sent) n += args.back().find("'" + word + "'") != std::string::npos;
    return n;
  }
};

class RemoteUsageRefreshTest : public ::testing::Test {
 protected:
  RemoteUsageRefreshTest() {
    EXPECT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
    snapshot_.machines = {Machine{.pool = "machine_peer", .name = "peer"}};
    snapshot_.accounts = {Account{.id = "c1", .label = "work", .provider = Provider::claude, .pool = "machine_peer"}};
  }
  RefreshCounts refresh(int64_t now) { return read_remote_tool_state(dir_.path(), snapshot_, now, stand_in_.runner(), log_); }
  RemoteUsage usage() { return read_remote_usage(dir_.path()); }
  std::string events() { return TempDir::read(dir_.path() / "logs" / "lanternwick.log"); }

  TempDir dir_;
  ManualClock clock_{kNow};
  EventLog log_{clock_};
  Snapshot snapshot_;
  StandIn stand_in_;
};

TEST(RemoteUsageFreshness, IntervalsByFailuresAndStatusMark) {
  const struct {
    uint32_t failures;
    std::optional<int64_t> unknown_ago;
    int64_t tried_ago;
    bool fresh;
  } cases[] = {
      {0, {}, 59, true},     {0, {}, 60, false},        {2, {}, 61, false},      {3, {}, 200, true},
      {3, {}, 300, false},   {0, 100, 899, true},       {0, 100, 900, false},    {0, 3600, 61, false},
      {0, 3599, 61, true},   {0, -10, 61, false},       {0, {}, -1, false},
  };
  for (const auto& c : cases) {
    MachineRead m{.tried_at = kNow - c.tried_ago, .failures = c.failures};
    if (c.unknown_ago) m.status_unknown_at = kNow - *c.unknown_ago;
    EXPECT_EQ(machine_read_fresh(&m, kNow), c.fresh)
        << c.failures << " " << c.unknown_ago.value_or(-1) << " " << c.tried_ago;
  }
  EXPECT_FALSE(machine_read_fresh(nullptr, kNow));
}

// Times in the file at the far past are very old, not recent: the machine is read, the full
// status read is tried again and the leases are renewed.
TEST_F(RemoteUsageRefreshTest, StampsAtTheFarPastAreDue) {
  constexpr int64_t kFarPast = std::numeric_limits<int64_t>::min();
  MachineRead never_failed{.tried_at = kFarPast};
  EXPECT_FALSE(machine_read_fresh(&never_failed, kNow));
  MachineRead marked{.tried_at = kNow - 61, .status_unknown_at = kFarPast};
  EXPECT_FALSE(machine_read_fresh(&marked, kNow));
  MachineRead renewed{.tried_at = kNow, .leases_at = kFarPast};
  EXPECT_TRUE(leases_due(&renewed, kNow));

  marked.tried_at = kFarPast;
  dir_.write("remote-usage.json", write_remote_usage({{"peer", marked}}));
  stand_in_.answer("peer", "remote-status", kStatus);
  EXPECT_EQ(refresh(kNow).failed, 0u);
  EXPECT_EQ(stand_in_.count("remote-status"), 1u);
  EXPECT_EQ(usage().at("peer").call, "status");
}

TEST_F(RemoteUsageRefreshTest, StatusReadFillsTheEntryAndOnlyDueMachinesAreAsked) {
  snapshot_.machines.push_back(Machine{.pool = "machine_two", .name = "two"});
  stand_in_.answer("peer", "remote-status", kStatus);
  stand_in_.answer("two", "remote-status", kStatus);
  EXPECT_EQ(refresh(kNow).read, 2u);
  MachineRead peer = usage().at("peer");
  EXPECT_EQ(peer.call, "status");
  EXPECT_EQ(peer.as_of, kNow);
  ASSERT_EQ(peer.accounts.size(), 1u);
  EXPECT_EQ(peer.accounts[0].id, "c1");
  EXPECT_EQ(peer.accounts[0].used_percent, 40.0);
  EXPECT_EQ(peer.pool, (PoolRead{4, 2}));
  EXPECT_EQ(peer.sessions_since, kNow);
  EXPECT_FALSE(peer.health_since);
  EXPECT_EQ(peer.leases_at, kNow);  // no seat lent: the renewal is recorded without an event
  EXPECT_EQ(events().find("delegation_lease"), std::string::npos);

  EXPECT_FALSE(remote_refresh_due(snapshot_, usage(), kNow + 30));
  RemoteUsage file = usage();
  file["two"].tried_at = kNow - 31;
  dir_.write(kRemoteUsageFile, write_remote_usage(file));
  ASSERT_TRUE(remote_refresh_due(snapshot_, usage(), kNow + 30));
  stand_in_.sent.clear();
  EXPECT_EQ(refresh(kNow + 30).read, 1u);
  ASSERT_EQ(stand_in_.sent.size(), 1u);
  EXPECT_EQ(stand_in_.sent[0].front(), "two");
  EXPECT_EQ(usage().at("peer").sessions_since, kNow);  // kept from its first sighting
}

TEST_F(RemoteUsageRefreshTest, ToolWithoutTheStatusReadGetsTheOlderReads) {
  stand_in_.answer("peer", "remote-status", Error{kInvalid, "remote_refused"});
  stand_in_.answer("peer", "list", kAccounts);
  stand_in_.answer("peer", "--rows", kRows);
  refresh(kNow);
  MachineRead peer = usage().at("peer");
  EXPECT_EQ(peer.call, "accounts");
  EXPECT_EQ(peer.status_unknown_at, kNow);
  EXPECT_FALSE(peer.restricted);
  EXPECT_EQ(peer.accounts.size(), 1u);
  ASSERT_TRUE(peer.sessions);
  EXPECT_EQ(peer.sessions->counts.at("running"), 1u);
  EXPECT_FALSE(peer.health || peer.pool);

  // For the next hour: every 900 s, the older reads only; then the status read again.
  EXPECT_FALSE(remote_refresh_due(snapshot_, usage(), kNow + 899));
  refresh(kNow + 900);
  EXPECT_EQ(stand_in_.count("remote-status"), 1u);
  stand_in_.answer("peer", "remote-status", kStatus);
  refresh(kNow + 3600);
  EXPECT_EQ(stand_in_.count("remote-status"), 2u);
  peer = usage().at("peer");
  EXPECT_EQ(peer.call, "status");
  EXPECT_FALSE(peer.status_unknown_at);
}

TEST_F(RemoteUsageRefreshTest, DelegatedSeatsOnlyMachineIsNeverAskedForRows) {
  stand_in_.answer("peer", "remote-status", Error{kDelegatedOnly, "remote_refused"});
  stand_in_.answer("peer", "list", kAccounts);
  stand_in_.answer("peer", "--rows", kRows);
  refresh(kNow);
  refresh(kNow + 900);
  EXPECT_EQ(stand_in_.count("--rows"), 0u);
  EXPECT_EQ(stand_in_.count("list"), 2u);
  MachineRead peer = usage().at("peer");
  EXPECT_TRUE(peer.restricted);
  EXPECT_FALSE(peer.sessions);
}

TEST_F(RemoteUsageRefreshTest, FailedTriesKeepTheLastReadingAndNameTheReason) {
  stand_in_.answer("peer", "remote-status", kStatus);
  refresh(kNow);
  const struct {
    Result<std::string> answer;
    const char* reason;
  } cases[] = {
      {Error{"ssh timed out.", "ssh_timed_out"}, "unreachable"},
      {std::string(R"({"sessions":{}})"), "unreadable"},
      {Error{R"({"ok":false,"error":"No."})", "remote_refused"}, "refused"},
      {std::string("not json"), "unreachable"},
  };
  int64_t at = kNow;
  uint32_t failures = 0;
  for (const auto& c : cases) {
    stand_in_.answer("peer", "remote-status", c.answer);
    at += 300;
    EXPECT_EQ(refresh(at).failed, 1u);
    MachineRead peer = usage().at("peer");
    EXPECT_EQ(peer.reason, c.reason);
    EXPECT_EQ(peer.failures, ++failures);
    EXPECT_EQ(peer.tried_at, at);
    EXPECT_EQ(peer.as_of, kNow);
    EXPECT_EQ(peer.accounts.size(), 1u);
    EXPECT_TRUE(peer.sessions);
  }
  RemoteUsage file = usage();
  file["peer"].failures = 4294967295u;
  dir_.write(kRemoteUsageFile, write_remote_usage(file));
  refresh(at + 300);
  EXPECT_EQ(usage().at("peer").failures, 4294967295u);
}

TEST_F(RemoteUsageRefreshTest, UnsafeMachineNameIsNeverSentAndUnregisteredMachinesAreDropped) {
  snapshot_.machines = {Machine{.pool = "machine_x", .name = "-oProxyCommand=touch /tmp/pwn"}};
  EXPECT_EQ(refresh(kNow).failed, 1u);
  EXPECT_TRUE(stand_in_.sent.empty());
  EXPECT_EQ(usage().at("-oProxyCommand=touch /tmp/pwn").reason, "refused");

  snapshot_.machines.clear();
  EXPECT_EQ(refresh(kNow + 1).read, 0u);
  EXPECT_TRUE(usage().empty());
  EXPECT_NE(TempDir::read(dir_.path() / kRemoteUsageFile), "");  // written, with no machine left
}

class LeaseRenewalTest : public RemoteUsageRefreshTest {
 protected:
  void lend(const std::string& id, const std::string& remote_grant) {
    snapshot_.accounts.push_back(Account{.id = id, .label = id, .pool = "machine_peer"});
    journal_ += R"({"at":1,"event":"granted","account":")" + id + R"(","machine":"peer","pool":"machine_peer")" +
                remote_grant + R"(,"ordered_by":"agent"})" + "\n";
    dir_.write("seats.jsonl", journal_);
  }
  std::string journal_;
};

TEST_F(LeaseRenewalTest, RenewsEachSeatAndRetriesFailuresSooner) {
  snapshot_.delegated_out["c1"] = DelegatedOut{"held-c1", 24, "KEY", {}};
  lend("g1", R"(,"remote_account":"held-g1","lease_hours":12,"sender_key":"KEY")");
  lend("g2", R"(,"remote_account":"held-g2","lease_hours":12)");  // no sender key: no seat
  stand_in_.answer("peer", "remote-status", kStatus);
  stand_in_.answer("peer", "KEY", std::string(R"({"lease_until":5})"));
  refresh(kNow);
  ASSERT_EQ(stand_in_.count("lease"), 2u);
  EXPECT_NE(stand_in_.sent[1].back().find("'lease' 'held-c1' '--hours' '24' '--sender-key' 'KEY'"),
            std::string::npos);
  EXPECT_NE(events().find(R"("event":"delegation_lease","extended":2,"failed":0)"), std::string::npos) << events();
  EXPECT_FALSE(usage().at("peer").lease_failed);

  // Three seats, one refused: renewed again after 300 s, not 900.
  lend("g3", R"(,"remote_account":"held-g3","lease_hours":12,"sender_key":"OTHER")");
  stand_in_.answer("peer", "OTHER", Error{R"({"ok":false,"error":"Not yours."})", "remote_refused"});
  refresh(kNow + 900);
  EXPECT_NE(events().find(R"("extended":2,"failed":1)"), std::string::npos) << events();
  EXPECT_TRUE(usage().at("peer").lease_failed);
  stand_in_.sent.clear();
  refresh(kNow + 1200);
  EXPECT_EQ(stand_in_.count("lease"), 3u);
}

// Only the last line of what the tool there printed is its answer, and only a success there
// extends the lease.
TEST(LeaseExtension, ReadsTheAnswerOnTheLastLine) {
  const struct {
    Result<std::string> output;
    std::optional<std::string> data;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {std::string("Checking...\n{\"lease_until\":5}\n"), R"({"lease_until":5})", ""},
      {std::string("{\"ok\":true,\"data\":{\"lease_until\":5}}\r\n"), R"({"lease_until":5})", ""},
      {std::string("{\"ok\":true}"), "null", ""},
      {std::string("{\"ok\":false,\"error\":\"Not yours.\"}\n"), std::nullopt, "Not yours."},
      {std::string("{\"ok\":false}\n"), std::nullopt, kLeaseNotExtended},
      {std::string("{\"lease_until\":5}\nDone.\n"), std::nullopt, kLeaseNotExtended},
      {std::string(""), std::nullopt, kLeaseNotExtended},
      {Error{R"({"ok":false,"error":"Not yours."})", "remote_refused"}, std::nullopt, "Not yours."},
      {Error{"ssh failed.", "ssh_failed"}, std::nullopt, kLeaseNotExtended},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    SshRunner runner = [&](const std::vector<std::string>& args, const std::optional<std::string>&) {
      sent = args;
      return c.output;
    };
    Result<json::Value> answer = extend_remote_lease("peer", "held", 0, "KEY", RemoteTool{"/opt/lw", "/d"}, runner);
    const std::string shown = c.output.ok() ? *c.output : c.output.message();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], "'/opt/lw' '--data-dir' '/d' '--json' 'accounts' 'lease' 'held' '--hours' '0' '--sender-key' 'KEY'");
    if (c.data) {
      ASSERT_TRUE(answer.ok()) << shown << ": " << answer.message();
      EXPECT_EQ(json::write_value(*answer), *c.data) << shown;
    } else {
      EXPECT_EQ(answer.message(), c.error) << shown;
    }
  }
}

TEST_F(LeaseRenewalTest, SeatGrantedToTheMachineRetriesThroughItsRestrictedEntry) {
  lend("g1", R"(,"remote_account":"held-g1","lease_hours":12,"sender_key":"KEY")");
  // The forced command there takes only the serve form.
  const RemoteTool tool{"/opt/lw", std::nullopt};
  // The refusal of the plain form, with a failure status or printed by a tool that ends with 0.
  const Result<std::string> refusals[] = {Error{kInvalid, "remote_refused"}, kInvalid + "\n"};
  std::vector<std::string> lines;
  const Result<std::string>* refusal = &refusals[0];
  SshRunner forced = [&](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
    lines.push_back(args.back());
    if (args.back().find("'ssh-serve'") == std::string::npos) return *refusal;
    return std::string("{}");
  };
  std::vector<std::string> signed_lines;
  ServeProver prover = [&](const std::string& key, const std::string& pool, const std::string& inner,
                           const std::string& input) -> Result<std::string> {
    signed_lines.push_back(key + " " + pool + " " + inner + " [" + input + "]");
    return std::string("1.nonce.sig");
  };
  for (const Result<std::string>& each : refusals) {
    refusal = &each;
    lines.clear();
    signed_lines.clear();
    const LeaseCounts counts = renew_machine_leases(dir_.path(), "peer", tool, snapshot_, forced, log_, prover);
    EXPECT_EQ(counts.extended, 1u) << each.ok();
    ASSERT_EQ(lines.size(), 2u) << each.ok();
    EXPECT_EQ(lines[1], build_ssh_serve_line(lines[0], tool, "KEY", "machine_peer", "1.nonce.sig"));
    EXPECT_EQ(signed_lines, std::vector<std::string>{"KEY machine_peer " + lines[0] + " []"});
  }
  refusal = &refusals[0];

  // A seat not granted to this machine is sent once, plainly.
  journal_ += R"({"at":2,"event":"recalled","account":"g1","machine":"peer","pool":"machine_peer","ordered_by":"agent"})"
              "\n";
  dir_.write("seats.jsonl", journal_);
  snapshot_.delegated_out["g1"] = DelegatedOut{"held-g1", 12, "KEY", {}};
  lines.clear();
  EXPECT_EQ(renew_machine_leases(dir_.path(), "peer", tool, snapshot_, forced, log_).failed, 1u);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace lanternwick
