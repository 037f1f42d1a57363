// The console's view of the hand-overs and the switch of open hand-overs, on real files.
#include "runtime/handlers/handover_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/handover_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(HandoverState, TheSwitchIsTheRegularFileAlone) {
  testing::TempDir data;
  // Off while there is nothing to remove; reading changes nothing.
  EXPECT_EQ(json::write_value(*handover_setting(data.path(), false)), R"({"enabled":false})");
  EXPECT_EQ(json::write_value(*handover_setting(data.path(), std::nullopt)), R"({"enabled":false})");
  EXPECT_EQ(json::write_value(*handover_setting(data.path(), true)), R"({"enabled":true})");
  EXPECT_EQ(testing::TempDir::read(data / "orvane-handovers"), "on");
  EXPECT_EQ(fs::status(data / "orvane-handovers").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(json::write_value(*handover_setting(data.path(), std::nullopt)), R"({"enabled":true})");
  EXPECT_EQ(json::write_value(*handover_setting(data.path(), false)), R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(data / "orvane-handovers"));

  // A link to a regular file, or a folder, is off.
  data.write("elsewhere", "on");
  fs::create_symlink(data / "elsewhere", data / "orvane-handovers");
  EXPECT_EQ(json::write_value(*handover_setting(data.path(), std::nullopt)), R"({"enabled":false})");
  fs::remove(data / "orvane-handovers");
  fs::create_directory(data / "orvane-handovers");
  EXPECT_NE(json::write_value(handovers_state(data.path(), 100, ManualClock(100))).find(R"("enabled":false)"),
            std::string::npos);
  // Neither way can change a folder in the file's place: switching off gives the setting's own
  // message, switching on the private write's.
  EXPECT_EQ(handover_setting(data.path(), false).message(), kHandoverSettingFailed);
  EXPECT_EQ(handover_setting(data.path(), true).message(), storage_message::kUnsafeFile);
}

TEST(HandoverState, APollCountsAsAConsoleAndMarksEachOfferWaiting) {
  testing::TempDir data;
  // Past any console time another test of this process noted (it only moves forward), so that the
  // poll below is the one that counts.
  const int64_t now = std::max<int64_t>(1'900'000'000, console_seen_at() + 1000);
  EXPECT_EQ(json::write_value(poll_handovers(data.path(), now, ManualClock(now))),
            R"({"at_capacity":false,"console":true,"enabled":false,"handovers":[]})");
  HandoverOffer o;
  o.id = "ho-0123456789ab";
  o.workflow = "w";
  o.agent = "codex";
  o.dir = "/w";
  o.script = "/s";
  o.offered_until = "2040-01-01T00:00:00Z";
  o.created_at = now;
  o.key = HandoverKey{"team"};
  ASSERT_TRUE(ensure_private_dir((data / "handovers").string()).ok());
  ASSERT_TRUE(write_private_file((data / "handovers" / "ho-0123456789ab.json").string(), handover_record_text(o)).ok());
  const std::string state = json::write_value(handovers_state(data.path(), now + 119, ManualClock(now + 119)));
  // The answer and each offer with their keys in ascending order, the file keeping the record's own
  // order.
  EXPECT_NE(state.find(R"({"at_capacity":false,"console":true,"enabled":false,"handovers":[{"account_label":"",)"
                       R"("agent":"codex",)"
                       R"("created_at":)" + std::to_string(now) + R"(,"dir":"/w","id":"ho-0123456789ab","key":{"group":"team"},)"
                       R"("offered_until":"2040-01-01T00:00:00Z","script":"/s","waiting":"console","workflow":"w"}])"),
            std::string::npos)
      << state;
  const std::string file = testing::TempDir::read(data / "handovers" / "ho-0123456789ab.json");
  EXPECT_TRUE(file.starts_with(R"({"id":"ho-0123456789ab","workflow":"w",)")) << file;
  const std::string later = json::write_value(handovers_state(data.path(), now + 120, ManualClock(now + 120)));
  EXPECT_NE(later.find(R"("console":false)"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
