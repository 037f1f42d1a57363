// Dispatched board runs through the tool: the stop's command and the operations it maps onto,
// against a real data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";

class Dispatch : public Tool {
 protected:
  void write_run() {
    const std::string record = std::string(R"({"dispatch":{"deadline":1},"launch_id":")") + kLaunch + R"("})";
    ASSERT_TRUE(write_launch_record(data(), kLaunch, json::read_strict(record).value()).ok());
    record_dispatch(data(), kLaunch, 1);
  }
};

// A run whose session is gone: the stop settles it, and its status then reads "exited".
TEST_F(Dispatch, StopsARunAndReadsItsStatus) {
  write_run();
  json::Value stopped = answer(tool({"--json", "dispatch", "stop", "--launch-id", kLaunch}));
  EXPECT_EQ(json::write_value(stopped), std::string(R"({"launch_id":")") + kLaunch + R"(","state":"already_ended"})");
  EXPECT_TRUE(read_dispatch_records(data()).empty());
  EXPECT_EQ(read_duty_log(data()).size(), 2u);
  json::Value status = op(std::string(R"({"operation":"dispatch_status","launch_id":")") + kLaunch + R"("})");
  EXPECT_EQ(json::write_value(*status.find("state")), R"("exited")");
  EXPECT_EQ(json::write_value(*status.find("target")), "null");
}

TEST_F(Dispatch, RefusesABadMachineNameBeforeAnything) {
  write_run();
  EXPECT_NE(refusal(std::string(R"({"operation":"dispatch_stop","launch_id":")") + kLaunch + R"(","target":"-x"})")
                .find("Name the other machine as ssh knows it"),
            std::string::npos);
  EXPECT_FALSE(read_dispatch_records(data()).empty());
  EXPECT_TRUE(read_duty_log(data()).empty());
}

// A hand-written seat journal: its records oldest first, the last one for a limit of 0, each with its
// members sorted by name as in any answer.
TEST_F(Dispatch, SeatsListsTheJournal) {
  const std::string granted =
      R"({"at":5,"event":"granted","account":"a1","machine":"box","pool":"p","remote_account":"r1","lease_hours":8,)"
      R"("ordered_by":"operator","decision":{"by":"me","instruction":"send it","at":"2026-01-01T00:00:00Z","source":"chat"}})";
  const std::string recalled = R"({"at":9,"event":"recalled","account":"a1","machine":"box","pool":"p","ordered_by":"agent"})";
  const std::string granted_answer =
      R"({"account":"a1","at":5,"decision":{"at":"2026-01-01T00:00:00Z","by":"me","instruction":"send it","source":"chat"},)"
      R"("event":"granted","lease_hours":8,"machine":"box","ordered_by":"operator","pool":"p","remote_account":"r1"})";
  const std::string recalled_answer =
      R"({"account":"a1","at":9,"event":"recalled","machine":"box","ordered_by":"agent","pool":"p"})";
  std::filesystem::create_directories(dir_ / "data");
  ::chmod((dir_ / "data").c_str(), 0700);
  dir_.write("data/seats.jsonl", granted + "\r\n{\"at\":1.5}\n" + recalled + "\n");
  ::chmod((dir_ / "data" / "seats.jsonl").c_str(), 0600);
  EXPECT_EQ(json::write_value(op(R"({"operation":"seats"})")),
            R"({"seats":[)" + granted_answer + "," + recalled_answer + "]}");
  EXPECT_EQ(json::write_value(op(R"({"operation":"seats","limit":0})")), R"({"seats":[)" + recalled_answer + "]}");
}

}  // namespace
}  // namespace lanternwick
