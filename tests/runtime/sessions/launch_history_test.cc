// One launch's lineage over real launch records.
#include "runtime/sessions/launch_history.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/launch_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

class LaunchLineage : public ::testing::Test {
 protected:
  void record(const std::string& id, const std::string& extra = "") {
    const std::string text = R"({"launch_id":")" + id + "\"" + extra + "}";
    ASSERT_TRUE(write_launch_record(data_.path(), id, json::read_strict(text).value()).ok());
  }
  std::vector<std::string> walk(const json::Value& lineage, const char* side, const char* member) {
    std::vector<std::string> out;
    for (const json::Value& entry : lineage.find(side)->items()) {
      const json::Value* value = entry.find(member);
      out.push_back(value ? json::write_value(*value) : "-");
    }
    return out;
  }

  testing::TempDir data_;
  ManualClock clock_{1'700'000'000};
};

TEST_F(LaunchLineage, WalksUpAndDownWithinTheirCaps) {
  // c0 <- c1 <- ... <- c69 by "parent"; the walk up from c69 stops at 64 entries.
  record("c0");
  for (int i = 1; i < 70; ++i) record("c" + std::to_string(i), R"(,"launched_by":{"parent":"c)" + std::to_string(i - 1) + R"("})");
  Result<json::Value> from_top = launch_history(data_.path(), "c69", clock_);
  ASSERT_TRUE(from_top.ok());
  EXPECT_EQ(from_top->find("up")->items().size(), 64u);
  EXPECT_EQ(walk(*from_top, "up", "launch_id").front(), R"("c68")");
  Result<json::Value> from_root = launch_history(data_.path(), "c0", clock_);
  ASSERT_EQ(from_root->find("down")->items().size(), 64u);
  EXPECT_EQ(walk(*from_root, "down", "depth").back(), "64");

  // A parent without a record ends the walk up; a continuation leads down (and up) as well.
  record("m1", R"(,"launched_by":{"parent":"gone"},"continued_as":{"kind":"launch","id":"m2"})");
  record("m2");
  Result<json::Value> orphan = launch_history(data_.path(), "m1", clock_);
  EXPECT_EQ(json::write_value(*orphan->find("up")), R"([{"launch_id":"gone","missing":true,"via":"parent"}])");
  EXPECT_EQ(walk(*orphan, "down", "via"), std::vector<std::string>{R"("continued_as")"});
  Result<json::Value> continued = launch_history(data_.path(), "m2", clock_);
  EXPECT_EQ(walk(*continued, "up", "launch_id"), (std::vector<std::string>{R"("m1")", R"("gone")"}));
  EXPECT_EQ(walk(*continued, "up", "via"), (std::vector<std::string>{R"("continued_as")", R"("parent")"}));

  for (const char* id : {"no_such", "missing-launch"}) {
    EXPECT_EQ(launch_history(data_.path(), id, clock_).message(), launch_history_message::kNoSuchLaunch) << id;
  }
  EXPECT_EQ(launch_history(data_.path(), std::string(65, 'a'), clock_).message(), launch_history_message::kNoSuchLaunch);
}

}  // namespace
}  // namespace lanternwick
