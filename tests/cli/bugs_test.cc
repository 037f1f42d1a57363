// The bug report through the tool: a service killed outright is found by the next start, which
// records the crash; `bugs` lists it with the running service, and `health` counts the day's
// errors once an error counts file exists.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "runtime/control/owner_version.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/never_alive.h"

namespace lanternwick {
namespace {

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* found = v.is_object() ? v.find(key) : nullptr;
  return found ? json::write_value(*found) : "absent";
}

using Bugs = testing::DefaultFolderTool;

// The text of a run record's process id as the record writes it.
std::string pid_in_record(int64_t pid) { return "\"pid\":" + std::to_string(pid) + ","; }

// Waits until the service `owner` wrote its own run record, which it does once it has judged how
// the run before it ended; false when it ended first.
bool wrote_its_record(const std::filesystem::path& record, testing::ChildProcess& owner) {
  const std::string pid = pid_in_record(owner.pid());
  while (testing::TempDir::read(record).find(pid) == std::string::npos) {
    if (owner.wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(Bugs, AKilledServiceIsACrashTheNextStartRecords) {
  std::filesystem::create_directories(home());
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  auto first = start();
  // The run's record follows the control channel at the start: the kill comes once it is there.
  const std::filesystem::path record = data_folder() / "owner-run.json";
  const std::string pid = pid_in_record(first->pid());
  ASSERT_TRUE(wrote_its_record(record, *first));
  first->signal(SIGKILL);
  first->wait();
  // The record stays as the killed service left it, but for its process id: the reaped one may
  // go to another process before the next start looks, and that would read as a service still
  // running.
  std::string left = testing::TempDir::read(record);
  ASSERT_NE(left.find(pid), std::string::npos);
  left.replace(left.find(pid), pid.size(), "\"pid\":" + std::to_string(testing::kPidNeverAlive) + ",");
  ASSERT_TRUE(write_private_file(record.string(), left).ok());

  // The next start answers on its control channel before it looks at the run before it: the report
  // is asked for once its own record shows that look is done.
  auto second = start();
  ASSERT_TRUE(wrote_its_record(record, *second));
  const json::Value report = answer(run({"op", R"({"operation":"bugs"})"}));
  EXPECT_EQ(member(report, "crashes_total"), "1") << json::write_value(report);
  ASSERT_EQ(report.find("crashes")->items().size(), 1u);
  EXPECT_EQ(member(report.find("crashes")->items()[0], "kind"), R"("owner_crash")");
  EXPECT_EQ(member(report, "cuts_total"), "0");
  const json::Value* running = report.find("running");
  ASSERT_TRUE(running != nullptr && running->is_object()) << json::write_value(report);
  EXPECT_EQ(member(*running, "version"), std::string("\"") + kLanternwickVersion + "\"");
  EXPECT_NE(member(*running, "started_at"), "absent");

  auto errors_today = [&] {
    const json::Value health = answer(run({"op", R"({"operation":"health"})"}));
    for (const json::Value& check : health.find("checks")->items()) {
      if (check.find("id")->as_string() == "errors_today") return json::write_value(check);
    }
    return std::string("absent");
  };
  EXPECT_NE(errors_today().find(R"("state":"unknown")"), std::string::npos);
  const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86'400;
  std::ofstream(data_folder() / "error-counts.json")
      << R"({"days":{")" << today << R"(":{"usage_check":{"unreachable":3}}}})";
  const std::string counted = errors_today();
  EXPECT_NE(counted.find(R"("count":3)"), std::string::npos) << counted;
  EXPECT_NE(counted.find(R"("state":"ok")"), std::string::npos) << counted;
  stop(std::move(second));
}

}  // namespace
}  // namespace lanternwick
