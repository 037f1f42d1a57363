#include "runtime/sessions/restart_plans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "core/sessions/agent_transcripts.h"
#include "platform/process_facts.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/process_view.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1'800'000'000;

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* found = v.is_object() ? v.find(name) : nullptr;
  return found ? json::write_value(*found) : "absent";
}

AgentSessionRow row(std::string id, std::string folder = "/w", std::string kind = "interactive") {
  AgentSessionRow r;
  r.pid = 100;
  r.session_id = std::move(id);
  r.kind = std::move(kind);
  r.folder = std::move(folder);
  r.config = "/h";
  r.host = "terminal";
  return r;
}

TEST(RestartPlan, EachSessionGetsTheFirstReasonThatHolds) {
  PlanFacts facts;
  facts.sessions = {row("Z-ok"), row("B-kind", "/w", "sdk"), row("C-prot", "/x/@orvane/desktop/ceo/"),
                    row("D-dup"), row("D-dup"), row("E-limit"), row("F-wait"), row("G-home"), row("H-old"),
                    row("I-busy"), row("J-console"), row("K-resume"), row("A-hosted")};
  facts.sessions[10].host = "dashboards";  // J-console
  facts.limited = {"E-limit", "B-kind"};
  facts.waiting = {"F-wait", "E-limit"};
  for (const AgentSessionRow& r : facts.sessions) facts.homes[r.session_id] = fs::path("/h");
  facts.homes["G-home"] = std::nullopt;
  facts.hosts["H-old"] = {"L-old", HostStatus::too_old};
  facts.hosts["I-busy"] = {"L-busy", HostStatus::busy};
  facts.hosts["A-hosted"] = {"L-a", HostStatus::answering};
  facts.cannot_resume = {"K-resume", "H-old"};
  facts.caller = "Z-ok";

  const RestartPlan plan = restart_eligibility(facts);
  std::vector<std::string> skipped;
  for (const WaveSkip& s : plan.skipped) skipped.push_back(s.session + ":" + s.reason);
  EXPECT_EQ(skipped, (std::vector<std::string>{"B-kind:not_interactive", "C-prot:protected", "D-dup:duplicate",
                                               "E-limit:limit", "F-wait:has_waits", "G-home:unknown_home",
                                               "H-old:host_too_old", "I-busy:host_busy",
                                               "J-console:console_not_hosted", "K-resume:cannot_resume"}));
  ASSERT_EQ(plan.restart.size(), 2u);
  EXPECT_EQ(plan.restart[0].session, "A-hosted");
  EXPECT_TRUE(plan.restart[0].in_place);
  EXPECT_EQ(plan.restart[0].launch_id, "L-a");
  EXPECT_FALSE(plan.restart[0].caller);
  EXPECT_EQ(plan.restart[1].session, "Z-ok");
  EXPECT_FALSE(plan.restart[1].in_place);
  EXPECT_FALSE(plan.restart[1].launch_id);
  EXPECT_TRUE(plan.restart[1].caller);
  EXPECT_EQ(plan.restart[1].state, "pending");
  EXPECT_EQ(plan.restart[1].config, "/h");
}

TEST(RestartPlan, KnownHomeFollowsTheProcessMarkers) {
  const fs::path r = "/data/homes/a";
  const fs::path l = "/data/homes/launch";
  const fs::path own = "/u/.claude";
  const HomeMarkers bare = home_markers("claude --resume x PATH=/bin", r);
  EXPECT_FALSE(bare.config_set || bare.credential_set || bare.config_is_registry_home);
  const HomeMarkers own_dir = home_markers("claude CLAUDE_CONFIG_DIR=/data/homes/a HOME=/u", r);
  EXPECT_TRUE(own_dir.config_set && own_dir.config_is_registry_home && !own_dir.credential_set);
  const HomeMarkers prefix = home_markers("claude CLAUDE_CONFIG_DIR=/data/homes/ab", r);
  EXPECT_TRUE(prefix.config_set && !prefix.config_is_registry_home);
  const HomeMarkers key = home_markers("claude ANTHROPIC_API_KEY=k", r);
  EXPECT_TRUE(key.credential_set && !key.config_set);
  EXPECT_FALSE(home_markers("claude XANTHROPIC_API_KEY=k", r).credential_set);
  // The text is padded first, so a variable at its very start counts; one inside a word does not.
  EXPECT_TRUE(home_markers("CLAUDE_CONFIG_DIR=/data/homes/a", r).config_is_registry_home);
  EXPECT_FALSE(home_markers("claude XCLAUDE_CONFIG_DIR=/data/homes/a", r).config_set);

  auto text = [](const std::optional<fs::path>& home) { return home ? home->string() : std::string("none"); };
  EXPECT_EQ(text(known_agent_home(own, std::nullopt, bare, own)), own.string());
  // The own home named with a trailing slash or a doubled one is the same folder.
  EXPECT_EQ(text(known_agent_home(own, std::nullopt, bare, fs::path("/u//.claude/"))), own.string());
  EXPECT_EQ(text(known_agent_home(r, l, bare, own)), "none");
  EXPECT_EQ(text(known_agent_home(r, l, own_dir, own)), l.string());
  EXPECT_EQ(text(known_agent_home(r, std::nullopt, own_dir, own)), r.string());
  EXPECT_EQ(text(known_agent_home(r, std::nullopt, key, own)), "none");  // a key of its own, no launch record
  EXPECT_EQ(text(known_agent_home(r, l, std::nullopt, own)), l.string());
  EXPECT_EQ(text(known_agent_home(r, std::nullopt, std::nullopt, own)), "none");
}

TEST(RestartPlan, NoSessionGivesTheEmptyPlan) {
  testing::TempDir data;
  // The person's own Claude folder is the test's: a Claude Code running on this computer is not seen.
  testing::ScopedEnv home("HOME", (data / "person").string());
  testing::ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
  const json::Value plan = restart_plan_command(data.path(), std::nullopt, kNow, ManualClock(kNow), testing::env_with({}));
  EXPECT_EQ(member(plan, "digest"), "\"" + sha256_hex("caller|") + "\"");
  EXPECT_EQ(member(plan, "caller"), "null");
  EXPECT_EQ(member(plan, "caller_restarts"), "false");
  EXPECT_EQ(member(plan, "restart"), "[]");
  EXPECT_EQ(member(plan, "skipped"), "[]");
  EXPECT_NE(member(plan, "warning").find("Your own session is not in this restart"), std::string::npos);
}

// A running Claude Code stand-in with its status file in an agent home of the data folder.
class RestartStandIn : public ::testing::Test {
 protected:
  RestartStandIn() {
    data_ = dir_ / "data";
    home_ = data_ / "homes" / "h";
    fs::create_directories(home_ / "sessions");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    fs::copy_file("/bin/sleep", dir_ / "bin" / "claude");
    agent_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{(dir_ / "bin" / "claude").string(), "300"},
                                                     std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", home_.string()}});
    EXPECT_TRUE(testing::wait_until_running(agent_->pid(), "claude"));
    const std::string work = (dir_ / "work").string();
    dir_.write("data/homes/h/sessions/a.json", R"({"pid":)" + std::to_string(agent_->pid()) +
                                                   R"(,"sessionId":"S1","cwd":")" + work + R"(","kind":"interactive"})");
    dir_.write("data/homes/h/launch.command", "#!/bin/sh\n");
    const fs::path transcript = *agent_transcript_path(home_, work, "S1");
    fs::create_directories(transcript.parent_path());
    dir_.write(fs::relative(transcript, dir_.path()).string(), "{}\n");
    env_ = testing::env_with({{"PATH", (dir_ / "bin").string()}});
  }

  testing::TempDir dir_;
  // The person's own Claude folder is the test's: only the stand-in's session is seen.
  testing::ScopedEnv person_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  fs::path data_;
  fs::path home_;
  std::unique_ptr<testing::ChildProcess> agent_;
  platform::EnvLookup env_;
  ManualClock clock_{kNow};
};

TEST_F(RestartStandIn, AnUnhostedSessionRestartsInATerminalAndFindsItsCaller) {
  const uint32_t pid = static_cast<uint32_t>(agent_->pid());
  const json::Value plan = restart_plan_command(data_, pid, kNow, clock_, env_);
  EXPECT_EQ(member(plan, "restart"), R"([{"caller":true,"folder":")" + (dir_ / "work").string() +
                                         R"(","how":"terminal","session_id":"S1"}])");
  EXPECT_EQ(member(plan, "caller"), "\"S1\"");
  EXPECT_NE(member(plan, "warning").find("the caller's own session restarts last"), std::string::npos);

  // Without the agent program the session cannot be resumed as itself.
  const json::Value lost = restart_plan_command(data_, std::nullopt, kNow, clock_, testing::env_with({}));
  EXPECT_EQ(member(lost, "restart"), "[]");
  EXPECT_NE(member(lost, "skipped").find("cannot_resume"), std::string::npos);
  EXPECT_NE(member(plan, "digest"), member(lost, "digest"));
}

TEST_F(RestartStandIn, AMonitorHoldsTheSessionUntilTenMinutesAfterItsWakeUp) {
  const struct {
    std::string monitor;
    bool waits;
  } cases[] = {
      {R"({"until":)" + std::to_string(kNow - 600) + "}", false},
      {R"({"until":)" + std::to_string(kNow - 599) + "}", true},
      {R"({"until":9223372036854775807})", true},
      {R"({"hold_until":)" + std::to_string(kNow) + "}", false},
      {R"({"hold_until":)" + std::to_string(kNow + 1) + "}", true},
      {R"({"crons":1})", true},
  };
  fs::create_directories(data_ / "monitors");
  for (const auto& c : cases) {
    dir_.write("data/monitors/S1.json", c.monitor);
    const json::Value plan = restart_plan_command(data_, std::nullopt, kNow, clock_, env_);
    EXPECT_EQ(member(plan, "skipped").find("has_waits") != std::string::npos, c.waits) << c.monitor;
    EXPECT_EQ(member(plan, "restart") == "[]", c.waits) << c.monitor;
  }
}

TEST_F(RestartStandIn, ApplyNeedsTheSamePlanAndOneWaveAtATime) {
  const json::Value plan = restart_plan_command(data_, std::nullopt, kNow, clock_, env_);
  const std::string digest = plan.find("digest")->as_string();
  for (const std::string& reason : {std::string("   "), std::string(301, 'r')}) {
    auto refused = restart_apply_command(data_, digest, reason, std::nullopt, kNow, clock_, env_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, restart_message::kNoReason);
  }
  EXPECT_FALSE(fs::exists(data_ / "restarts"));
  auto stale = restart_apply_command(data_, sha256_hex("caller|"), "new skills", std::nullopt, kNow, clock_, env_);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message,
            "The sessions changed since that plan was made. Make a new plan, check it, then apply it.");

  std::string reason;
  for (int i = 0; i < 300; ++i) reason += "\xc3\xa9";  // 300 characters, 600 bytes
  auto applied = restart_apply_command(data_, digest, "  " + reason + " ", std::nullopt, kNow, clock_, env_);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(member(*applied, "restart"), "1");
  EXPECT_EQ(member(*applied, "skipped"), "0");
  const std::string id = applied->find("wave")->as_string();
  const std::optional<RestartWave> wave = restart_wave_status(data_, id);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->reason, reason);
  EXPECT_EQ(wave->digest, digest);
  ASSERT_EQ(wave->sessions.size(), 1u);
  EXPECT_EQ(wave->sessions[0].config, home_.string());
  EXPECT_EQ(wave->sessions[0].state, "pending");

  auto again = restart_apply_command(data_, digest, "again", std::nullopt, kNow, clock_, env_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "A restart wave is already running. Wait for it to finish, or cancel it first.");

  auto cancelled = restart_cancel_job(data_, id, kNow + 5);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_EQ(json::write_value(*cancelled), R"({"cancelled":1,"wave":")" + id + R"("})");
  auto status = restart_status_command(data_, std::nullopt, kNow + 5);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(member(*status, "done_at"), std::to_string(kNow + 5));
  EXPECT_NE(member(*status, "sessions").find(R"("state":"cancelled")"), std::string::npos);
  // A finished wave no longer stands in the way.
  clock_.set_unix_secs(kNow + 6);
  EXPECT_TRUE(restart_apply_command(data_, digest, "again", std::nullopt, kNow + 6, clock_, env_).ok());
}

RestartWave hand_wave(const std::string& id, int64_t at, const std::vector<std::string>& states) {
  RestartWave w;
  w.id = id;
  w.reason = "r";
  w.at = at;
  w.digest = "d";
  for (size_t i = 0; i < states.size(); ++i) {
    WaveEntry e;
    e.session = "S" + std::to_string(i);
    e.config = "/h";
    e.cwd = "/w";
    e.state = states[i];
    w.sessions.push_back(e);
  }
  w.skipped = {{"X1", "/x", "limit"}, {"X2", "/x", "protected"}};
  return w;
}

TEST(RestartStatus, CountsStatesAndCancelLeavesAMovingWaveRunning) {
  testing::TempDir data;
  auto none = restart_status_command(data.path(), std::nullopt, kNow);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "No restart wave has run on this computer.");

  ASSERT_TRUE(restart_wave_record(data.path(), hand_wave("w1", kNow - 100, {"pending", "ending", "back", "skipped"})).ok());
  auto status = restart_status_command(data.path(), std::string("w1"), kNow);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(member(*status, "counts"),
            R"({"back":1,"cancelled":0,"continuing":0,"ending":1,"failed":0,"pending":1,"resuming":0,"skipped":2})");
  EXPECT_EQ(member(*status, "skipped"), R"([{"folder":"/x","reason":"limit","session_id":"X1"},)"
                                        R"({"folder":"/x","reason":"protected","session_id":"X2"}])");
  EXPECT_NE(member(*status, "sessions").find(R"({"back_at":null,"caller":false,"ended_at":null,"folder":"/w",)"
                                             R"("how":"terminal","reason":null,"session_id":"S0","state":"pending"})"),
            std::string::npos);

  auto cancelled = restart_cancel_job(data.path(), "w1", kNow);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(member(*cancelled, "cancelled"), "1");
  const std::optional<RestartWave> after = restart_wave_status(data.path(), "w1");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->done_at);  // the ending session finishes its restart first
  EXPECT_EQ(after->sessions[0].state, "cancelled");
  EXPECT_EQ(after->sessions[2].state, "back");

  ASSERT_TRUE(restart_wave_record(data.path(), hand_wave("w-old", kNow - 2'592'001, {"pending"})).ok());
  auto old = restart_cancel_job(data.path(), "w-old", kNow);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "No restart wave has run on this computer.");
  // A record may hold any time: the far past is as old as any other wave past 30 days.
  ASSERT_TRUE(restart_wave_record(data.path(), hand_wave("w-first", std::numeric_limits<int64_t>::min(), {"pending"})).ok());
  auto first = restart_cancel_job(data.path(), "w-first", kNow);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "No restart wave has run on this computer.");
}

}  // namespace
}  // namespace lanternwick
