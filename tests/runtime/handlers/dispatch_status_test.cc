// How a dispatched run stands, from real launch records and session homes.
#include "runtime/handlers/dispatch_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/launch_records.h"
#include "runtime/handlers/dispatch_stop.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";

TEST(DispatchStatus, AnswersFromTheEndMarkAndTheSession) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "homes" / "h1");
  dir.write("homes/h1/.session.json", std::string(R"({"launch_id":")") + kLaunch + R"("})");
  const std::string head = std::string(R"({"dispatch":{"deadline":1},"home_path":"homes/h1","launch_id":")") + kLaunch + "\"";
  const struct {
    std::string record;
    std::string state;
    std::string exit_code;
  } cases[] = {
      {head + R"(,"ended":{"at":5,"exit_code":3,"kind":"exited"}})", "exited", "3"},
      {head + R"(,"ended":{"at":5,"kind":"stopped"}})", "stopped", "null"},
      {head + "}", "exited", "null"},  // no ".session-pid": the session has ended
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_launch_record(dir.path(), kLaunch, json::read_strict(c.record).value()).ok());
    auto got = dispatch_status(dir.path(), kLaunch);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(json::write_value(*got), R"({"exit_code":)" + c.exit_code + R"(,"launch_id":")" + kLaunch +
                                           R"(","result":null,"state":")" + c.state + R"(","target":null})");
  }

  ASSERT_TRUE(write_launch_record(dir.path(), kLaunch, json::read_strict(std::string(R"({"launch_id":")") + kLaunch + "\"}").value()).ok());
  EXPECT_EQ(dispatch_status(dir.path(), kLaunch).message(), dispatch_message::kNotDispatched);
  EXPECT_EQ(dispatch_status(dir.path(), "none").message(), dispatch_message::kNoLaunch);
}

}  // namespace
}  // namespace lanternwick
