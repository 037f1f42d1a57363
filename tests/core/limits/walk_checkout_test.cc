// Where a stuck workflow continues: the checkpoint's git artifact or the newest launch that
// continued it, kept only as an absolute, existing folder outside the data folder; and the group
// of that folder.
#include "core/limits/walk_checkout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kWorkflow[] = "wf_0123456789abcdef";

json::Value parse(const std::string& text) { return json::read_strict(text).value(); }

json::Value detail(const std::string& artifacts) {
  return parse(R"({"checkpoint":{"body":{"artifacts":)" + artifacts + "}}}");
}

std::string git(const fs::path& path) { return R"({"kind":"git","path":")" + path.string() + R"("})"; }

class WalkCheckout : public ::testing::Test {
 protected:
  WalkCheckout() : clock_(1'700'000'000) {
    work_ = fs::canonical(outside_.path()) / "repo";
    other_ = fs::canonical(outside_.path()) / "other";
    fs::create_directories(work_);
    fs::create_directories(other_);
  }
  std::optional<std::string> checkout(const json::Value& d, const std::string& id = kWorkflow) {
    return find_checkout(d, id, data_.path(), clock_);
  }
  void launch(const std::string& id, const std::string& continues, const std::string& folder,
              const std::string& at) {
    ASSERT_TRUE(write_launch_record(data_.path(), id,
                                    parse(R"({"continues":")" + continues + R"(","working_directory":")" + folder +
                                          R"(","launched_at":)" + at + "}"))
                    .ok());
  }

  TempDir data_;
  TempDir outside_;
  fs::path work_, other_;
  ManualClock clock_;
};

TEST_F(WalkCheckout, TakesTheFirstUsableGitArtifactInItsCanonicalForm) {
  fs::create_symlink(work_, outside_ / "link");
  const fs::path file = outside_.write("notes.txt", "x");
  fs::create_directories(data_ / "homes" / "h");
  const struct {
    std::string artifacts;
    std::optional<std::string> checkout;
  } cases[] = {
      {"[" + git(other_ / "[redacted]") + "," + git(work_) + "]", work_.string()},
      {"[" + git(outside_ / "link") + "]", work_.string()},
      {"[" + git(outside_.path() / "repo" / ".." / "other") + "]", other_.string()},
      {"[" + git(file) + "," + git(other_) + "]", other_.string()},
      // A checkpoint names no folder of the data folder, and no relative one.
      {"[" + git(data_ / "homes" / "h") + "," + git(work_) + "]", work_.string()},
      {"[" + git(data_.path()) + "]", std::nullopt},
      {R"([{"kind":"git","path":"repo"}])", std::nullopt},
      {R"([{"kind":"Git","path":")" + work_.string() + R"("},{"kind":"git"},7])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checkout(detail(c.artifacts)), c.checkout) << c.artifacts;
  EXPECT_EQ(checkout(parse(R"({"checkpoint":{"body":{"artifacts":{}}}})")), std::nullopt);
}

TEST_F(WalkCheckout, TellsABoardRequest) {
  EXPECT_TRUE(serves_board_request(detail(R"([{"kind":"other","ref":"board-request:9"},)" + git(work_) + "]")));
  EXPECT_FALSE(serves_board_request(detail(R"([{"kind":"other","ref":"request:9"},{"kind":"git","ref":"board-request:"}])")));
  EXPECT_FALSE(serves_board_request(parse("{}")));
}

TEST_F(WalkCheckout, FallsBackToTheNewestLaunchThatContinuedTheWorkflow) {
  launch("a1", kWorkflow, other_.string(), "100");
  launch("a2", kWorkflow, work_.string(), "100");
  launch("a3", kWorkflow, other_.string(), "50.5");
  launch("a4", "wf_ffffffffffffffff", other_.string(), "900");
  launch("a5", kWorkflow, "relative/repo", "900");
  launch("a6", kWorkflow, (data_ / "launches").string(), "900");
  // Without the workflow's own launch list, every record is searched; equal times go to the later.
  EXPECT_EQ(checkout(detail("[]")), work_.string());
  EXPECT_EQ(checkout(parse("null")), work_.string());

  // The workflow's launch list names the records to read.
  ASSERT_TRUE(write_private_file(workflow_launch_path(data_.path(), kWorkflow).string(), R"(["a1","a3"])").ok());
  EXPECT_EQ(checkout(detail("[]")), other_.string());
  ASSERT_TRUE(write_private_file(workflow_launch_path(data_.path(), kWorkflow).string(), R"(["a4","a5"])").ok());
  EXPECT_EQ(checkout(detail("[]")), std::nullopt);

  // An id of other characters is never a launch list's name: every record is searched.
  launch("b1", "wf.x", work_.string(), "1");
  ASSERT_TRUE(write_private_file(workflow_launch_path(data_.path(), "wf.x").string(), R"([])").ok());
  EXPECT_EQ(checkout(detail("[]"), "wf.x"), work_.string());
}

TEST_F(WalkCheckout, PrefersTheStuckAccountsGroup) {
  Snapshot s;
  s.projects = {testing::group("outer", outside_.path().string()), testing::group("inner", work_.string())};
  s.accounts = {testing::account(1, "inner")};
  EXPECT_EQ(choose_walk_group(s, "outer", work_.string()).group, "outer");
  EXPECT_FALSE(choose_walk_group(s, "outer", work_.string()).ambiguous);
  const WalkGroup neither = choose_walk_group(s, "elsewhere", work_.string());
  EXPECT_EQ(neither.group, "inner");
  EXPECT_TRUE(neither.ambiguous);
  EXPECT_EQ(choose_walk_group(s, std::nullopt, other_.string()).group, "outer");
  EXPECT_FALSE(choose_walk_group(s, std::nullopt, other_.string()).ambiguous);
  EXPECT_EQ(choose_walk_group(s, std::nullopt, data_.path().string()).group, std::nullopt);
  EXPECT_EQ(choose_walk_group(s, "mine", data_.path().string()).group, "mine");
}

}  // namespace
}  // namespace lanternwick
