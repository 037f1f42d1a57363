// Stopped sessions: which accounts a stop may continue on and why not, the status with what the
// launch records tell, and the changes that register, claim and repeat stops.
#include "runtime/sessions/recovery.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_writer.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000;

Account oauth(const std::string& id, const std::string& pool = "g") {
  Account a;
  a.id = id;
  a.label = id;
  a.pool = pool;
  a.enabled = true;
  return a;
}

// A reading of `percent` in one window, observed and checked at `at`.
void reading(Account& a, double percent, int64_t at, std::string window = "five_hour",
             std::optional<int64_t> resets_at = std::nullopt) {
  Usage u;
  u.windows.push_back(UsageWindow{std::move(window), percent, resets_at});
  u.observed_at = at;
  u.source = "claude_oauth";
  a.usage = u;
  a.usage_health = UsageHealth{"ok", at, at + 180};
}

Wait stop_of(const std::string& account, int64_t stopped_at, uint32_t attempt = 0, const std::string& kind = "limit") {
  Wait w;
  w.event = "e1";
  w.session = "S";
  w.account = account;
  w.provider = "claude";
  w.pool = "g";
  w.directory = "/w";
  w.stopped_at = stopped_at;
  w.state = "waiting";
  w.kind = kind;
  w.attempt = attempt;
  return w;
}

std::string outcome_text(const StopOutcome& o) {
  std::string text = o.mode == StopMode::capacity ? "capacity" : o.mode == StopMode::probe ? "probe" : "none";
  for (const std::string& c : o.candidates) text += " " + c;
  if (o.reason) text += " reason=" + *o.reason;
  if (o.probe_at) text += " at=" + std::to_string(*o.probe_at - kNow);
  return text;
}

TEST(RecoveryOutcome, ChoosesCapacityProbeOrSaysWhyNot) {
  const int64_t stopped = kNow - 100;
  struct Case {
    const char* name;
    std::function<void(Snapshot&, Wait&, RecoveryAccounts&)> setup;
    int64_t now;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no reading backs off", [](Snapshot&, Wait&, RecoveryAccounts&) {}, kNow, "none reason=backoff at=20"},
      {"then probes", [](Snapshot&, Wait&, RecoveryAccounts&) {}, kNow + 20, "probe X Y at=20"},
      {"a reading at the far past is no reading",
       [](Snapshot& s, Wait&, RecoveryAccounts&) {
         reading(s.accounts[1], 100, std::numeric_limits<int64_t>::min(), "five_hour", kNow + 900);
       },
       kNow + 20, "probe X Y at=20"},
      {"attempt 7 waits 900 s", [](Snapshot&, Wait& w, RecoveryAccounts&) { w.attempt = 7; }, kNow + 700,
       "none reason=backoff at=800"},
      {"fresh room is capacity, billing too",
       [](Snapshot& s, Wait& w, RecoveryAccounts&) {
         w.kind = "billing";
         reading(s.accounts[1], 40, kNow - 10);
       },
       kNow, "capacity Y"},
      {"billing without room", [](Snapshot&, Wait& w, RecoveryAccounts&) { w.kind = "billing"; }, kNow,
       "none reason=billing"},
      {"removed account", [](Snapshot& s, Wait&, RecoveryAccounts&) { s.accounts.erase(s.accounts.begin()); }, kNow,
       "none reason=account_removed"},
      {"reading from before the stop",
       [](Snapshot& s, Wait&, RecoveryAccounts&) { reading(s.accounts[1], 40, kNow - 200); }, kNow + 20,
       "probe X Y at=20"},
      {"at the switch level",
       [](Snapshot& s, Wait&, RecoveryAccounts&) { reading(s.accounts[1], 80, kNow - 10); }, kNow + 20,
       "probe X Y at=20"},
      {"only feature windows",
       [](Snapshot& s, Wait&, RecoveryAccounts&) { reading(s.accounts[1], 10, kNow - 10, "feature_opus"); },
       kNow + 20, "probe X Y at=20"},
      {"limited accounts probe last, active limits never",
       [](Snapshot& s, Wait&, RecoveryAccounts& sets) {
         s.accounts.push_back(oauth("Z"));
         sets.limited = {"X", "Y"};
         sets.active_limit = {"Y"};
       },
       kNow + 20, "probe Z X at=20"},
      {"all at 100 until their resets",
       [](Snapshot& s, Wait&, RecoveryAccounts&) {
         reading(s.accounts[0], 100, kNow, "seven_day", kNow + 900);
         reading(s.accounts[1], 100, kNow, "five_hour", kNow + 300);
       },
       kNow + 20, "none reason=reset at=300"},
      {"nothing eligible",
       [](Snapshot& s, Wait&, RecoveryAccounts&) {
         s.accounts[1].enabled = false;
         s.assigned_to["X"] = "agent";
       },
       kNow, "none reason=no_account"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot;
    snapshot.accounts = {oauth("X"), oauth("Y"), oauth("K", "other")};
    Wait stop = stop_of("X", stopped);
    RecoveryAccounts sets;
    c.setup(snapshot, stop, sets);
    EXPECT_EQ(outcome_text(recovery_stop_outcome(stop, snapshot, sets, c.now)), c.expected) << c.name;
  }
  Wait claimed = stop_of("X", stopped);
  claimed.state = "claimed";
  Snapshot snapshot;
  snapshot.accounts = {oauth("X")};
  EXPECT_EQ(outcome_text(recovery_stop_outcome(claimed, snapshot, {}, kNow + 500)), "none");
}

class RecoveryCommands : public ::testing::Test {
 protected:
  RecoveryCommands() {
    folder_ = fs::canonical(dir_.path()) / "work";
    fs::create_directories(folder_);
    snapshot_.accounts = {oauth("X"), oauth("Y")};
    Account key = oauth("K");
    key.kind = AccountKind::api_key;
    snapshot_.accounts.push_back(key);
  }
  std::string records() { return TempDir::read(dir_ / "recovery.json"); }
  Result<json::Value> status(int64_t now) { return recovery_status(dir_.path(), snapshot_, {}, now); }

  TempDir dir_;
  fs::path folder_;
  Snapshot snapshot_;
};

TEST_F(RecoveryCommands, RegisteringIsIdempotentAndRefusesConflicts) {
  auto status_before = status(kNow);
  ASSERT_TRUE(status_before.ok());
  EXPECT_EQ(json::write_value(*status_before),
            R"({"accounts":3,"claimed_sessions":0,"coverage":"registered_sessions_only","limit_unavailable_accounts":0,)"
            R"("observed_at":)" + std::to_string(kNow) +
                R"(,"ready_sessions":0,"sessions":[],"source":"host_reported","version":1,"waiting_sessions":0})");

  ASSERT_TRUE(recovery_register_command(dir_.path(), snapshot_, "e1", "S", "X", folder_.string(), kNow).ok());
  const std::string once = records();
  fs::create_symlink(folder_, dir_ / "link");
  ASSERT_TRUE(recovery_register_command(dir_.path(), snapshot_, "e1", "S", "X", (dir_ / "link").string(), kNow).ok());
  EXPECT_EQ(records(), once);
  EXPECT_NE(once.find("\"directory\":\"" + folder_.string() + "\""), std::string::npos) << once;
  // A record holding the folder with a slash at its end names the same folder.
  std::string slashed = once;
  slashed.replace(slashed.find("\"directory\":\"" + folder_.string() + "\""), 13 + folder_.string().size() + 1,
                  "\"directory\":\"" + folder_.string() + "/\"");
  dir_.write("recovery.json", slashed);
  EXPECT_TRUE(recovery_register_command(dir_.path(), snapshot_, "e1", "S", "X", folder_.string(), kNow).ok());
  EXPECT_EQ(records(), slashed);
  dir_.write("recovery.json", once);
  for (const auto& [event, session, account, folder] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"e1", "S", "Y", folder_.string()},
           {"e2", "S", "Y", folder_.string()},
           {"e3", "T", "K", folder_.string()},
           {"e4", "T", "nobody", folder_.string()},
           {"e5", "T", "X", (dir_ / "missing").string()},
           {"e6", "T", "X", "work"},
           {"e.7", "T", "X", folder_.string()}}) {
    Status refused = recovery_register_command(dir_.path(), snapshot_, event, session, account, folder, kNow);
    ASSERT_FALSE(refused.ok()) << event;
    EXPECT_EQ(refused.message(), recovery_message::kInvalid) << event;
  }
  EXPECT_EQ(records(), once);
}

TEST_F(RecoveryCommands, AClaimTakesOnlyACandidateOfAStopThatNoLongerRuns) {
  ASSERT_TRUE(recovery_register_command(dir_.path(), snapshot_, "e1", "S", "X", folder_.string(), kNow).ok());
  auto early = recovery_claim_command(dir_.path(), "e1", "X", snapshot_, {}, {}, kNow + 10);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.message(), recovery_message::kNotReady);
  auto listed = status(kNow + 10);
  ASSERT_TRUE(listed.ok());
  const json::Value& row = listed->find("sessions")->items()[0];
  EXPECT_TRUE(json::write_value(row).starts_with(R"({"candidates":)")) << json::write_value(row);
  EXPECT_EQ(json::write_value(*row.find("reason")), R"("backoff")");
  EXPECT_EQ(json::write_value(*row.find("probe_at")), std::to_string(kNow + 120));

  AgentProcesses running{{"S", LiveAgentProcess{42, "idle"}}};
  auto runs = recovery_claim_command(dir_.path(), "e1", "X", snapshot_, {}, running, kNow + 120);
  ASSERT_FALSE(runs.ok());
  EXPECT_EQ(runs.message(), recovery_message::kStillRuns);
  EXPECT_EQ(recovery_claim_command(dir_.path(), "nope", "X", snapshot_, {}, {}, kNow + 120).message(),
            recovery_message::kNotReady);

  auto claimed = recovery_claim_command(dir_.path(), "e1", "Y", snapshot_, {}, {}, kNow + 120);
  ASSERT_TRUE(claimed.ok()) << claimed.message();
  EXPECT_EQ(claimed->state, "claimed");
  EXPECT_EQ(claimed->selected_account, "Y");
  EXPECT_EQ(claimed->mode, "probe");
  EXPECT_EQ(recovery_claim_command(dir_.path(), "e1", "Y", snapshot_, {}, {}, kNow + 121).message(),
            recovery_message::kNotReady);
  EXPECT_NE(records().find(R"("state":"claimed","selected_account":"Y","kind":"limit","attempt":0,"mode":"probe")"),
            std::string::npos);
}

TEST_F(RecoveryCommands, ALaunchMoreThanTwoMinutesAfterTheStopCountsAsContinued) {
  ASSERT_TRUE(recovery_register_command(dir_.path(), snapshot_, "e1", "S", "X", folder_.string(), kNow).ok());
  for (const auto& [after, continued] : std::vector<std::pair<int64_t, std::string>>{{120, "false"}, {121, "true"}}) {
    ASSERT_TRUE(write_launch_record(dir_.path(), "L1",
                                    json::Value::object({{"launch_id", json::Value::string("L1")},
                                                         {"provider_session_id", json::Value::string("S")},
                                                         {"launched_at", json::Value::signed_integer(kNow + after)}}))
                    .ok());
    auto listed = status(kNow + 200);
    ASSERT_TRUE(listed.ok());
    const json::Value& row = listed->find("sessions")->items()[0];
    EXPECT_EQ(json::write_value(*row.find("launch_id")), R"("L1")");
    EXPECT_EQ(json::write_value(*row.find("continued")), continued) << after;
    EXPECT_EQ(json::write_value(*row.find("ready")), continued == "true" ? "false" : "true") << after;
  }
}

// A closed stop of a session that stopped again shows what the session's open stop shows: its
// launch and, while it runs, its process.
TEST_F(RecoveryCommands, AClosedStopOfASessionStoppedAgainShowsItsLaunch) {
  dir_.write("recovery.json", R"([{"event":"r1","session":"S","account":"X","provider":"claude","pool":"g","directory":")" +
                                  folder_.string() + R"(","stopped_at":)" + std::to_string(kNow) +
                                  R"(,"state":"resumed","selected_account":"X","kind":"limit","attempt":0,"mode":"probe"}])");
  ASSERT_TRUE(recovery_register_command(dir_.path(), snapshot_, "e2", "S", "X", folder_.string(), kNow + 10).ok());
  ASSERT_TRUE(write_launch_record(dir_.path(), "L1",
                                  json::Value::object({{"launch_id", json::Value::string("L1")},
                                                       {"provider_session_id", json::Value::string("S")},
                                                       {"launched_at", json::Value::signed_integer(kNow + 5)}}))
                  .ok());
  auto listed = status(kNow + 20);
  ASSERT_TRUE(listed.ok()) << listed.message();
  const json::Value::Items& rows = listed->find("sessions")->items();
  ASSERT_EQ(rows.size(), 2u);
  for (const json::Value& row : rows) EXPECT_EQ(json::write_value(*row.find("launch_id")), R"("L1")");
}

std::optional<int64_t> modified_seconds(const fs::path& file) {
  auto facts = platform::file_status(file.string());
  if (!facts.ok()) return std::nullopt;
  return facts->modified_ns / 1'000'000'000;
}

// A session's activity is its transcript and its session folder with "subagents": a session that
// only wrote there is not without a time.
TEST_F(RecoveryCommands, ActivityCountsTheSessionFolderBesideTheTranscript) {
  const fs::path project = dir_ / "homes" / "a1" / "projects" / project_folder_name(folder_.string());
  fs::create_directories(project / "S" / "subagents");
  dir_.write("homes/a1/projects/" + project_folder_name(folder_.string()) + "/S/subagents/agent-1.jsonl", "{}\n");
  const std::optional<int64_t> written = modified_seconds(project / "S" / "subagents" / "agent-1.jsonl");
  ASSERT_TRUE(written.has_value());
  const std::vector<std::optional<int64_t>> times =
      session_activity_times(dir_.path(), {{folder_.string(), "S"}, {folder_.string(), "T"}, {"/elsewhere", "S"}});
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0], written);
  EXPECT_FALSE(times[1].has_value());
  EXPECT_FALSE(times[2].has_value());
}

TEST_F(RecoveryCommands, TheHookRepeatsAWaitingStopAndCountsStopsSoonAfterAResume) {
  const std::string folder = folder_.string();
  auto first = recovery_hook_command(dir_.path(), snapshot_, "S", "X", folder, false, kNow);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->event, "cc-S-" + std::to_string(kNow));
  EXPECT_FALSE(first->again);
  auto again = recovery_hook_command(dir_.path(), snapshot_, "S", "Y", folder, true, kNow + 5);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->again);
  EXPECT_EQ(again->event, first->event);
  EXPECT_NE(records().find(R"("account":"X","provider":"claude","pool":"g","directory":")" + folder +
                           R"(","stopped_at":)" + std::to_string(kNow + 5) +
                           R"(,"state":"waiting","selected_account":null,"kind":"billing","attempt":1)"),
            std::string::npos)
      << records();
  ASSERT_TRUE(recovery_hook_command(dir_.path(), snapshot_, "S", "X", folder, false, kNow + 6).ok());

  // A claimed stop ends when its session stops again; the new stop counts on from it.
  ASSERT_TRUE(recovery_claim_command(dir_.path(), first->event, "Y", snapshot_, {}, {}, kNow + 6 + 600).ok());
  auto after_claim = recovery_hook_command(dir_.path(), snapshot_, "S", "Y", folder, false, kNow + 700);
  ASSERT_TRUE(after_claim.ok()) << after_claim.message();
  EXPECT_NE(records().find(R"("state":"resumed","selected_account":"Y")"), std::string::npos) << records();
  EXPECT_NE(records().find(R"("stopped_at":)" + std::to_string(kNow + 700) +
                           R"(,"state":"waiting","selected_account":null,"kind":"limit","attempt":3)"),
            std::string::npos)
      << records();
  // Stopped again in the second its stop was made, that stop already claimed: the event is taken.
  ASSERT_TRUE(recovery_claim_command(dir_.path(), after_claim->event, "Y", snapshot_, {}, {}, kNow + 700 + 900).ok());
  const std::string before = records();
  auto same_second = recovery_hook_command(dir_.path(), snapshot_, "S", "X", folder, false, kNow + 700);
  ASSERT_FALSE(same_second.ok());
  EXPECT_EQ(same_second.message(), recovery_message::kInvalid);
  EXPECT_EQ(records(), before);

  // After a resumed probe: within 30 minutes the count goes on, after 31 it starts again.
  for (const auto& [minutes, attempt] : std::vector<std::pair<int64_t, std::string>>{{20, "1"}, {31, "0"}}) {
    TempDir other;
    const std::string resumed = R"([{"event":"r1","session":"T","account":"X","provider":"claude","pool":"g","directory":")" +
                                folder + R"(","stopped_at":)" + std::to_string(kNow) +
                                R"(,"state":"resumed","selected_account":"X","kind":"limit","attempt":0,"mode":"probe"}])";
    other.write("recovery.json", resumed);
    auto made = recovery_hook_command(other.path(), snapshot_, "T", "X", folder, false, kNow + minutes * 60);
    ASSERT_TRUE(made.ok()) << made.message();
    EXPECT_NE(TempDir::read(other / "recovery.json").find(R"("attempt":)" + attempt + R"(,"mode":null)"),
              std::string::npos)
        << minutes;
  }

  auto long_session = recovery_hook_command(dir_.path(), snapshot_, std::string(150, 's'), "X", folder, false, kNow);
  ASSERT_FALSE(long_session.ok());
  EXPECT_EQ(long_session.message(), recovery_message::kInvalid);
  EXPECT_EQ(recovery_hook_command(dir_.path(), snapshot_, "U", "K", folder, false, kNow).message(),
            recovery_message::kInvalid);
}

}  // namespace
}  // namespace lanternwick
