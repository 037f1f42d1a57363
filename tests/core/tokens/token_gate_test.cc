// The group gate against a real store and real "spend.json" files.
#include "core/tokens/token_gate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::StoreTest;
using testing::TempDir;

constexpr int64_t kAt = 1'797'502'050;  // 2026-12-17 10:07:30 UTC

std::string ceilings(const std::string& elements) { return "{\"ceilings\":[" + elements + "]}"; }
std::string ceiling(const std::string& pool, const std::string& cents, const std::string& kind = "project") {
  return "{\"scope\":{\"kind\":\"" + kind + "\",\"pool\":\"" + pool + "\"},\"cents\":" + cents + "}";
}

class TokenGateTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  Project tokens = testing::group("tok", "/src/tok");
                  tokens.tokens = true;
                  Project off = testing::group("quiet", "/src/quiet");
                  off.off = true;
                  s.projects.push_back(tokens);
                  s.projects.push_back(off);
                  s.projects.push_back(testing::group("plain", "/src/plain"));
                }).ok());
    gate_.store = store_;
    gate_.data_folder = dir_.path();
    gate_.spend = std::make_shared<TokenSpendState>();
    gate_.start_save = [this] { gate_.spend->save(); };
  }
  void set_ceilings(const std::string& text) { dir_.write(kCeilingsFileName, text); }
  GateResult gate(const std::string& pool) { return group_gate(gate_, pool, kAt); }

  TokenGate gate_;
};

TEST_F(TokenGateTest, SwitchedOffAndUnknownGroups) {
  EXPECT_TRUE(gate("nowhere").allows());
  EXPECT_TRUE(gate("plain").allows());
  const GateResult off = gate("quiet");
  EXPECT_EQ(off.status, 403);
  EXPECT_STREQ(off.message, gate_message::kSwitchedOff);
}

TEST_F(TokenGateTest, PayPerTokenGroupNeedsAValidCeiling) {
  EXPECT_STREQ(gate("tok").message, gate_message::kNoCeiling);  // no "spend.json"
  struct Case {
    std::string file;
    bool allows;
  };
  const Case cases[] = {
      {"{}", false},
      {ceilings(""), false},
      {ceilings(ceiling("tok", "500", "machine")), false},
      {ceilings(ceiling("other", "500")), false},
      {"not json", false},
      {ceilings(ceiling("tok", "-1") + "," + ceiling("tok", "2.5") + "," + ceiling("tok", "\"9\"") + "," +
                ceiling("tok", "4294967296")),
       false},
      {ceilings("7," + ceiling("tok", "-1") + "," + ceiling("tok", "4294967295")), true},
      {ceilings(ceiling("tok", "500")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(dir_ / kCeilingsFileName);  // a new file each time
    set_ceilings(c.file);
    const GateResult result = gate("tok");
    EXPECT_EQ(result.allows(), c.allows);
    if (!c.allows) { EXPECT_STREQ(result.message, gate_message::kNoCeiling); }
  }
}

// A "spend.json" dated past what a file time holds (2262) gives no ceiling, and serves again once
// it is dated within it.
TEST_F(TokenGateTest, ACeilingFileDatedPastTheTimesHeldGivesNoCeiling) {
  set_ceilings(ceilings(ceiling("tok", "500")));
  const std::string path = (dir_ / kCeilingsFileName).string();
  auto date = [&](int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  constexpr int64_t kYear2300 = 10'413'792'000;
  date(kYear2300);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != kYear2300) GTEST_SKIP() << "this file system cannot date a file in 2300";
  EXPECT_STREQ(gate("tok").message, gate_message::kNoCeiling);
  date(kAt);
  EXPECT_TRUE(gate("tok").allows());
}

TEST_F(TokenGateTest, RefusesAtTheCeilingAndQueuesOneNotice) {
  set_ceilings(ceilings(ceiling("tok", "500")));
  gate_.spend->add_answer_spend("tok", kAt, 4'999'999, std::nullopt);
  EXPECT_TRUE(gate("tok").allows());
  gate_.spend->add_answer_spend("tok", kAt, 1, std::nullopt);
  const GateResult refused = gate("tok");
  EXPECT_EQ(refused.status, 403);
  EXPECT_STREQ(refused.message, gate_message::kCeilingReached);
  gate("tok");
  EXPECT_EQ(gate_.spend->take_notices(), (std::vector<CeilingNotice>{{"tok", 5'000'000, 500}}));

  // A ceiling of 0 refuses everything.
  std::filesystem::remove(dir_ / kCeilingsFileName);
  set_ceilings(ceilings(ceiling("tok", "0")));
  EXPECT_STREQ(gate("tok").message, gate_message::kCeilingReached);
}

TEST_F(TokenGateTest, UnreadableOrUnsavedSpendBlocksTheGroup) {
  set_ceilings(ceilings(ceiling("tok", "500")));
  gate_.spend = std::make_shared<TokenSpendState>(DaySpendStart{.read_failed_day = "2026-12-17"});
  EXPECT_STREQ(gate("tok").message, gate_message::kSpendUnreadable);
  EXPECT_TRUE(gate("plain").allows());

  gate_.spend = std::make_shared<TokenSpendState>();
  const auto blocked = dir_.write("blocked", "x");
  gate_.spend->add_answer_spend("tok", kAt, 1, blocked);
  gate_.spend->save();
  EXPECT_STREQ(gate("tok").message, gate_message::kSpendUnsaved);
  // The gate's retry saves again; once the folder is usable the group serves.
  gate_.spend->add_answer_spend("tok", kAt, 1, dir_.path());
  EXPECT_STREQ(gate("tok").message, gate_message::kSpendUnsaved);  // retried at most every 5 seconds
  EXPECT_TRUE(group_gate(gate_, "tok", kAt + 5).allows());
}

TEST_F(TokenGateTest, RereadsCeilingsWhenTheFileIsReplaced) {
  set_ceilings(ceilings(ceiling("tok", "500")));
  gate_.spend->add_answer_spend("tok", kAt, 2'000'000, std::nullopt);
  EXPECT_TRUE(gate("tok").allows());
  // A file of the same size and modification time, with another serial number.
  const auto path = dir_ / kCeilingsFileName;
  const auto modified = std::filesystem::last_write_time(path);
  const auto other = dir_.write("next.json", ceilings(ceiling("tok", "100")));
  std::filesystem::last_write_time(other, modified);
  std::filesystem::rename(other, path);
  EXPECT_STREQ(gate("tok").message, gate_message::kCeilingReached);
}

}  // namespace
}  // namespace lanternwick
