#include "core/agents/zai_quota.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

std::string quota_text(std::string_view answer) {
  auto parsed = parse_zai_quota(json::read_strict(answer).value());
  if (!parsed.ok()) return "error: " + parsed.error().message;
  return json::write_value(*parsed);
}

TEST(ZaiQuota, WindowsAreNamedAndReadFromZaisEntries) {
  const std::string quota = quota_text(R"({"success":true,"data":{"level":"Pro","limits":[
      {"type":"TOKENS_LIMIT","unit":3,"number":5,"usage":200,"currentValue":50,"remaining":150,
       "nextResetTime":1700000123999},
      {"type":"TOKENS_LIMIT","unit":6,"number":1,"percentage":30},
      {"type":"TIME_LIMIT","unit":6,"number":2,"percentage":90},
      {"type":"odd type","unit":9,"number":2,"percentage":-5,"nextResetTime":1.5},
      {"unit":3.5,"number":5,"percentage":10},
      {"unit":3,"number":18446744073709551615,"percentage":10},
      "not an object"]}})");
  EXPECT_EQ(quota,
            R"({"plan":"pro","windows":[)"
            R"({"name":"5h","kind":"tokens_limit","used_percent":25.0,"used":50.0,"limit":200.0,"remaining":150.0,"resets_at":1700000123},)"
            R"({"name":"weekly","kind":"tokens_limit","used_percent":30.0,"used":null,"limit":null,"remaining":null,"resets_at":null},)"
            R"({"name":"2w","kind":"time_limit","used_percent":90.0,"used":null,"limit":null,"remaining":null,"resets_at":null},)"
            R"({"name":"unit9x2","kind":null,"used_percent":0.0,"used":null,"limit":null,"remaining":null,"resets_at":null}],)"
            R"("room_percent":70.0})");
}

TEST(ZaiQuota, RoomAndPercentEdges) {
  struct Case {
    std::string limits;
    std::string room;
  };
  const std::vector<Case> cases = {
      // A used share above 100 is lowered to 100: no room.
      {R"([{"unit":3,"number":5,"usage":10,"currentValue":40}])", "0.0"},
      // ... and so is a share too large to be a finite number.
      {R"([{"unit":3,"number":5,"usage":1e-300,"currentValue":1e300}])", "0.0"},
      // A zero "usage" gives no percentage, so the room is unknown.
      {R"([{"unit":3,"number":5,"usage":0,"currentValue":4},{"unit":6,"number":1,"percentage":1}])", "null"},
      // Only time limits: full room.
      {R"([{"type":"TIME_LIMIT","unit":3,"number":5}])", "100.0"},
      {R"([{"unit":3,"number":5,"percentage":12.5},{"unit":6,"number":1,"percentage":60}])", "40.0"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_zai_quota(json::read_strict(R"({"data":{"limits":)" + c.limits + "}}").value());
    ASSERT_TRUE(parsed.ok()) << c.limits;
    EXPECT_EQ(json::write_value(*parsed->find("room_percent")), c.room) << c.limits;
    EXPECT_TRUE(parsed->find("plan")->is_null());
  }
}

TEST(ZaiQuota, AnswersWithoutAQuotaGiveTheirMessage) {
  const std::string no_quota = "error: " + std::string(zai_message::kNoQuota);
  const std::string refused = "error: " + std::string(zai_message::kRefused);
  EXPECT_EQ(quota_text(R"({"success":false,"data":{"limits":[{"unit":3,"number":5}]}})"), refused);
  EXPECT_EQ(quota_text(R"({"success":"no","data":{"limits":[]}})"), no_quota);
  EXPECT_EQ(quota_text(R"({"data":{"limits":{}}})"), no_quota);
  EXPECT_EQ(quota_text(R"({"data":[]})"), no_quota);
  EXPECT_EQ(quota_text(R"([1])"), no_quota);
  EXPECT_EQ(quota_text(R"({"data":{"limits":[{"unit":"3","number":5}]}})"), no_quota);
  // A plan level that is no short word of letters and digits is left out.
  EXPECT_NE(quota_text(R"({"data":{"level":"pro plan","limits":[{"unit":3,"number":5}]}})").find(R"("plan":null)"),
            std::string::npos);
}

}  // namespace
}  // namespace lanternwick
