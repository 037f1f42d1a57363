// How a dispatched run stands, from real launch records and session homes.
#include "runtime/handlers/dispatch_status.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/launch_records.h"
#include "runtime/handlers/dispatch_stop.h"
#include "runtime/sessions/remote_refusals.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";

TEST(DispatchStatus, AnswersFromTheEndMarkAndTheSession) {
  testing::TempDir dir;
  const ManualClock clock;
  std::filesystem::create_directories(dir / "homes" / "h1");
  dir.write("homes/h1/.session.json", std::string(R"({"launch_id":")") + kLaunch + R"("})");
  std::filesystem::create_directories(dir / "homes" / "h2");
  dir.write("homes/h2/.session.json", R"({"launch_id":"another"})");
  dir.write("homes/h2/.session-pid", std::to_string(::getpid()));
  const std::string head = std::string(R"({"dispatch":{"deadline":1},"home_path":"homes/h1","launch_id":")") + kLaunch + "\"";
  const struct {
    std::string record;
    std::string state;
    std::string exit_code;
  } cases[] = {
      {head + R"(,"ended":{"at":5,"exit_code":3,"kind":"exited"}})", "exited", "3"},
      {head + R"(,"ended":{"at":5,"kind":"stopped"}})", "stopped", "null"},
      {head + "}", "exited", "null"},  // no ".session-pid": the session has ended
      // A home that now names another launch, and no home with no hosted session: both ended.
      {std::string(R"({"dispatch":{"deadline":1},"home_path":"homes/h2","launch_id":")") + kLaunch + "\"}", "exited", "null"},
      {std::string(R"({"dispatch":{"deadline":1},"launch_id":")") + kLaunch + "\"}", "exited", "null"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_launch_record(dir.path(), kLaunch, json::read_strict(c.record).value()).ok());
    auto got = dispatch_status(dir.path(), kLaunch, 0, clock, nullptr);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(json::write_value(*got), R"({"exit_code":)" + c.exit_code + R"(,"launch_id":")" + kLaunch +
                                           R"(","result":null,"state":")" + c.state + R"(","target":null})");
  }

  ASSERT_TRUE(write_launch_record(dir.path(), kLaunch, json::read_strict(std::string(R"({"launch_id":")") + kLaunch + "\"}").value()).ok());
  EXPECT_EQ(dispatch_status(dir.path(), kLaunch, 0, clock, nullptr).message(), dispatch_message::kNotDispatched);
  EXPECT_EQ(dispatch_status(dir.path(), "none", 0, clock, nullptr).message(), dispatch_message::kNoLaunch);
}

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? "absent" : json::write_value(*m);
}

// The session's markers are judged by the clock given: a start marked five seconds before its
// now is still under way, one marked eleven minutes before has expired.
TEST(DispatchStatus, JudgesTheSessionByTheClockGiven) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const ManualClock clock;
  std::filesystem::create_directories(dir / "homes" / "h1");
  dir.write("homes/h1/.session.json", std::string(R"({"launch_id":")") + kLaunch + R"("})");
  const std::filesystem::path pending = dir.write("homes/h1/.launch-pending", "{}");
  const std::string record = std::string(R"({"dispatch":{"deadline":1},"home_path":"homes/h1","launch_id":")") + kLaunch + "\"}";
  ASSERT_TRUE(write_launch_record(dir.path(), kLaunch, json::read_strict(record).value()).ok());
  const struct {
    std::chrono::seconds marked_before;
    const char* state;
  } cases[] = {{5s, "running"}, {660s, "exited"}};
  for (const auto& c : cases) {
    std::filesystem::last_write_time(pending,
                                     std::filesystem::file_time_type::clock::from_sys(clock.wall_now() - c.marked_before));
    auto got = dispatch_status(dir.path(), kLaunch, clock.unix_now_secs(), clock, nullptr);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(member(*got, "state"), std::string("\"") + c.state + "\"") << c.marked_before.count();
  }
}

// A run on another machine: its answer settles the end here, and a refusal before the agent
// started is counted against that machine and holds the request there; a later success clears both.
TEST(DispatchStatus, RunsElsewhereSettleTheirEndAndRefusals) {
  testing::TempDir dir;
  const ManualClock clock;
  constexpr char kOther[] = "22222222-2222-4333-8444-555555555555";
  for (const char* id : {kLaunch, kOther}) {
    ASSERT_TRUE(write_launch_record(dir.path(), id,
                                    json::read_strict(std::string(R"({"dispatch":{"target":"peer"},"launch_id":")") +
                                                      id + R"(","launched_at":1,"launched_by":{"dispatch":)"
                                                      R"({"request":"req-1"}},"working_directory":"/w"})")
                                        .value())
                    .ok());
  }
  std::string reply;
  std::vector<std::string> sent;
  const SshRunner ssh = [&](const std::vector<std::string>& args, const std::optional<std::string>&)
      -> Result<std::string> {
    sent.push_back(args.at(0));
    return reply;
  };
  const std::string sentence = "This folder belongs to a group. Launch one of the group's accounts.";
  reply = "state=exited\nexit=1\nrefusal=" + sentence + "\nworktree=removed\n";
  for (int read = 0; read < 2; ++read) {
    Result<json::Value> got = dispatch_status(dir.path(), kLaunch, 1000, clock, nullptr, ssh);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(member(*got, "state"), R"("exited")");
    EXPECT_EQ(member(*got, "exit_code"), "1");
    EXPECT_EQ(member(*got, "reason"), R"("target_refused")");
    EXPECT_EQ(member(*got, "kind"), R"("group_folder_foreign")");
    EXPECT_EQ(member(*got, "detail"), "\"" + sentence + "\"");
    EXPECT_EQ(member(*got, "target"), R"("peer")");
    EXPECT_EQ(member(*got, "worktree"), R"("removed")");
  }
  // Counted once, by the read that marked the end.
  EXPECT_EQ(remote_refusals_file(dir.path()).at("peer").count, 1u);
  const std::vector<RequestHold> holds = remote_request_holds(dir.path());
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].count, 1u);
  EXPECT_EQ(holds[0].until, 1120);
  const json::Value ended = read_launch_record(dir.path(), kLaunch).value();
  EXPECT_EQ(json::write_value(*ended.find("ended")), R"({"at":1000,"exit_code":1,"kind":"exited"})");

  reply = "state=exited\nexit=0\n";
  ASSERT_TRUE(dispatch_status(dir.path(), kOther, 1001, clock, nullptr, ssh).ok());
  EXPECT_TRUE(remote_refusals_file(dir.path()).empty());
  EXPECT_TRUE(remote_request_holds(dir.path()).empty());

  // A run marked ended here and still seen running there answers its end here.
  reply = "state=running\n";
  Result<json::Value> got = dispatch_status(dir.path(), kOther, 1002, clock, nullptr, ssh);
  EXPECT_EQ(member(*got, "state"), R"("exited")");
  EXPECT_EQ(sent, (std::vector<std::string>{"peer", "peer", "peer", "peer"}));
}

}  // namespace
}  // namespace lanternwick
