// A launch's report of how its session ended, against real launch records.
#include "runtime/sessions/session_ended.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

class SessionEnded : public ::testing::Test {
 protected:
  void write(const std::string& id, const std::string& text) {
    ASSERT_TRUE(write_launch_record(dir_.path(), id, json::read_strict(text).value()).ok());
  }
  std::string record(const std::string& id) const {
    std::optional<json::Value> r = read_launch_record(dir_.path(), id);
    return r ? json::write_value(*r) : "absent";
  }
  std::string report(const std::string& id, int32_t code, std::optional<std::string> reason, int64_t now = kNow) {
    Result<json::Value> got = session_ended_answer(dir_.path(), id, code, reason, now);
    return got.ok() ? json::write_value(*got) : "error: " + got.message();
  }
  testing::TempDir dir_;
};

TEST_F(SessionEnded, RecordsTheFirstEndOnlyAndClearsTheSessionPictures) {
  write("L1", R"({"launch_id":"L1","ended":null})");
  const uint64_t before = session_cache_generation();
  EXPECT_EQ(report("L1", 3, std::nullopt), R"({"launch_id":"L1","recorded":true})");
  EXPECT_EQ(record("L1"),
            R"({"ended":{"at":1700000000,"exit_code":3,"kind":"exited"},"ended_at":1700000000,"launch_id":"L1"})");
  EXPECT_GT(session_cache_generation(), before);

  // A second report leaves the first entry.
  EXPECT_EQ(report("L1", 0, "idle", kNow + 5), R"({"launch_id":"L1","recorded":false})");
  EXPECT_EQ(record("L1"),
            R"({"ended":{"at":1700000000,"exit_code":3,"kind":"exited"},"ended_at":1700000000,"launch_id":"L1"})");
  // A launch ended otherwise already, or one with no record: nothing is written.
  write("L2", R"({"ended":"not_started","launch_id":"L2"})");
  EXPECT_EQ(report("L2", 1, std::nullopt), R"({"launch_id":"L2","recorded":false})");
  EXPECT_EQ(record("L2"), R"({"ended":"not_started","launch_id":"L2"})");
  EXPECT_EQ(report("L-none", 1, std::nullopt), R"({"launch_id":"L-none","recorded":false})");
  EXPECT_EQ(record("L-none"), "absent");
}

TEST_F(SessionEnded, TheReasonNamesTheKind) {
  const struct {
    std::optional<std::string> reason;
    const char* kind;
  } cases[] = {
      {"idle", "idle"},       {"not_started", "not_started"}, {"Idle", "exited"},
      {"crashed", "exited"}, {std::nullopt, "exited"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "K" + std::to_string(++n);
    write(id, R"({"launch_id":")" + id + R"("})");
    EXPECT_EQ(report(id, -1, c.reason), R"({"launch_id":")" + id + R"(","recorded":true})");
    EXPECT_NE(record(id).find(std::string(R"("kind":")") + c.kind + "\""), std::string::npos) << record(id);
  }
  EXPECT_EQ(report("L_1", 0, std::nullopt), std::string("error: ") + session_ended_message::kBadLaunchId);
  EXPECT_EQ(report(std::string(65, 'a'), 0, std::nullopt),
            std::string("error: ") + session_ended_message::kBadLaunchId);
}

}  // namespace
}  // namespace lanternwick
