#include "core/limits/spend_file.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kWorkflow[] = "wf_0123456789abcdef";

class SpendFileTest : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    const auto path = dir_.write("spend.json", text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string outcome() {
    auto file = load_spend_file(dir_.path());
    return file.ok() ? "read" : file.message();
  }
  testing::TempDir dir_;
};

TEST_F(SpendFileTest, AMissingFileIsEmptyAndNothingIsCreated) {
  auto file = load_spend_file(dir_.path());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->version, 1u);
  EXPECT_TRUE(file->ceilings.empty() && file->questions.empty() && file->baselines.empty());
  EXPECT_FALSE(file->last_handover);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "spend.json"));
}

TEST_F(SpendFileTest, ReadsBothFormsAndIgnoresUnknownKeys) {
  write(std::string(R"({"extra":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":7}],)") +
        R"("questions":[["q_0123456789abcdef",{"kind":"project","pool":"team"},100,0.5,9,{"keep":null},10,"cli"]],)" +
        R"("baselines":[{"workflow":")" + kWorkflow + R"(","key":"machine","usage":null,"at":3}],)" +
        R"("last_handover":[11,")" + kWorkflow + R"(","no_route"]})");
  auto file = load_spend_file(dir_.path());
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(file->ceilings.at(0).cents, 500u);
  EXPECT_EQ(file->questions.at(0).answer, "keep");
  EXPECT_EQ(file->questions.at(0).answered_by, "cli");
  EXPECT_FALSE(file->baselines.at(0).usage);
  ASSERT_TRUE(file->last_handover);
  EXPECT_EQ(json::write_value(last_handover_value(*file->last_handover)),
            std::string(R"({"at":11,"outcome":"no_route","skipped":[],"workflow":")") + kWorkflow + R"("})");
}

TEST_F(SpendFileTest, EveryBrokenRuleMakesTheWholeFileUnreadable) {
  const std::string workflow = kWorkflow;
  const std::string cases[] = {
      "{",
      R"({"version":2})",
      R"({"ceilings":null})",
      R"({"ceilings":[{"scope":{"kind":"machine"},"cents":0,"set_at":1}]})",
      R"({"ceilings":[{"scope":{"kind":"machine"},"cents":5,"set_at":1.5}]})",
      R"({"ceilings":[{"scope":{"kind":"machine"},"cents":5,"set_at":1},{"scope":{"kind":"machine"},"cents":6,"set_at":1}]})",
      R"({"ceilings":[{"scope":{"kind":"project","pool":"a b"},"cents":5,"set_at":1}]})",
      R"({"questions":[{"id":"q_0123456789ABCDEF","scope":{"kind":"machine"},"cents":5,"spent":1,"reached_at":1}]})",
      R"({"questions":[{"id":"q_0123456789abcdef","scope":{"kind":"machine"},"cents":5,"spent":1,"reached_at":1,"answer":"keep"}]})",
      R"({"questions":[{"id":"q_0123456789abcdef","scope":{"kind":"machine"},"cents":5,"spent":1,"reached_at":1,"answer":"maybe","answered_at":2,"answered_by":"cli"}]})",
      R"({"baselines":[{"workflow":"wf_1","key":"machine","at":1}]})",
      R"({"last_handover":{"at":1,"workflow":")" + workflow + R"(","outcome":"a b"}})",
      R"({"last_handover":{"at":1,"workflow":")" + workflow + R"(","outcome":"x","skipped":null}})",
  };
  for (const std::string& text : cases) {
    write(text);
    EXPECT_EQ(outcome(), kSpendFileUnreadable) << text;
  }
}

TEST_F(SpendFileTest, OnlyARegularFileIsRead) {
  dir_.write("elsewhere.json", "{}");
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", dir_.path() / "spend.json");
  EXPECT_EQ(outcome(), kSpendFileUnreadable);
  std::filesystem::remove(dir_.path() / "spend.json");
  std::filesystem::create_directory(dir_.path() / "spend.json");
  EXPECT_EQ(outcome(), kSpendFileUnreadable);
  std::filesystem::remove(dir_.path() / "spend.json");
  write(std::string(kSpendFileLimit + 1, ' '));
  EXPECT_EQ(outcome(), kSpendFileUnreadable);
  write("{}");
  EXPECT_EQ(outcome(), "read");
}

}  // namespace
}  // namespace lanternwick
