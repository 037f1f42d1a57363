// A Kimi token is sent only while it expires more than a minute from now; the loopback override
// of Kimi's base never reaches another host; and a "/usages" answer gives its windows in a fixed
// order with the share clamped and rounded to one decimal.
#include "core/kimi/kimi_usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;

TEST(KimiUsage, SendsATokenOnlyWellBeforeItsExpiry) {
  const KimiSettings settings;
  const struct {
    std::string credentials;
    std::string word;  // empty: the token
  } cases[] = {
      {R"({"access_token":"t","expires_at":1800000061})", ""},
      {R"({"access_token":"t","expires_at":1800000061.9})", ""},
      {R"({"access_token":"t","expires_at":1800000060})", kKimiRenewsWord},
      {R"({"access_token":"t","expires_at":"1800009999"})", kKimiRenewsWord},
      {R"({"access_token":"t"})", kKimiRenewsWord},
      {R"({"access_token":"","expires_at":1900000000})", kKimiSignedOutWord},
      {R"({"access_token":7,"expires_at":1900000000})", kKimiSignedOutWord},
      {R"([])", kKimiSignedOutWord},
      {"not json", kKimiSignedOutWord},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    std::filesystem::create_directories(home / "credentials");
    std::ofstream(home / "credentials" / "kimi-code-env-1.json") << c.credentials;
    auto token = read_kimi_access_token(home.path(), "global", kNow, settings);
    if (c.word.empty()) {
      ASSERT_TRUE(token.ok()) << c.credentials;
      EXPECT_EQ(*token, "t");
    } else {
      ASSERT_FALSE(token.ok()) << c.credentials;
      EXPECT_EQ(token.code(), c.word) << c.credentials;
    }
  }
}

TEST(KimiUsage, TakesTheBaseOverrideOnlyOnLoopback) {
  const KimiSettings settings;
  const struct {
    std::optional<std::string> set;
    std::string region;
    std::string base;
  } cases[] = {
      {"http://127.0.0.1:8080/coding/v1", "mainland-cn", "http://127.0.0.1:8080/coding/v1"},
      {"http://127.0.0.1:", "global", "http://127.0.0.1:"},
      {"http://127.0.0.1:80@evil/x", "global", settings.global_api_base},
      {"http://127.0.0.2:80", "global", settings.global_api_base},
      {"https://127.0.0.1:80", "global", settings.global_api_base},
      {std::nullopt, "Global", settings.mainland_api_base},
  };
  for (const auto& c : cases) {
    const platform::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LANTERNWICK_KIMI_BASE") return c.set;
      return std::nullopt;
    };
    EXPECT_EQ(kimi_api_base(c.region, settings, env), c.base) << c.set.value_or("-");
  }
}

TEST(KimiUsage, ReadsWindowsAndAnswers) {
  const struct {
    const char* answer;
    const char* windows;
  } cases[] = {
      {R"({"usages":{"limit_month_code":{"used_ratio":0.125},"limit_5h":{"used_ratio":" 0.5 ","reset_time":"2030-01-01T08:00:00+08:00"}}})",
       R"([{"name":"5h","resets_at":1893456000,"used_percent":50.0},{"name":"month_code","resets_at":null,"used_percent":12.5}])"},
      {R"({"usages":{"limit_7d":{"used_ratio":2},"limit_month_total":{"used_ratio":-1,"reset_time":"2030-01-01"}}})",
       R"([{"name":"7d","resets_at":null,"used_percent":100.0},{"name":"month","resets_at":null,"used_percent":0.0}])"},
      {R"({"usages":{"limit_5h":{"used_ratio":0.12345},"limit_7d":{"used_ratio":"nan"},"limit_month_total":{"used_ratio":true},"limit_month_code":{"used_ratio":"x"}}})",
       R"([{"name":"5h","resets_at":null,"used_percent":12.3}])"},
      // A text is read as a decimal number only: no hexadecimal form, one plus sign allowed.
      {R"({"usages":{"limit_5h":{"used_ratio":"0x1p-1"},"limit_7d":{"used_ratio":"+0.25"},"limit_month_total":{"used_ratio":"+-0.5"}}})",
       R"([{"name":"7d","resets_at":null,"used_percent":25.0}])"},
      // A share too small for a double is none used; one too large has no share.
      {R"({"usages":{"limit_5h":{"used_ratio":"1e-400"},"limit_7d":{"used_ratio":"1e400"}}})",
       R"([{"name":"5h","resets_at":null,"used_percent":0.0}])"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto answer = json::read_strict(c.answer);
    ASSERT_TRUE(answer.ok()) << c.answer;
    EXPECT_EQ(json::write_value(kimi_usage_windows(*answer)), c.windows) << c.answer;
  }
  const struct {
    int status;
    const char* body;
    const char* message;
  } statuses[] = {{201, "{}", kimi_message::kNoAnswer},   {500, "", kimi_message::kNoAnswer},
                  {403, "", kimi_message::kRefused},      {404, "", kimi_message::kNoFigures},
                  {429, "", kimi_message::kLimited},      {200, "{\"a\":", kimi_message::kUnreadable}};
  for (const auto& s : statuses) EXPECT_EQ(kimi_answer(s.status, s.body).message(), s.message) << s.status;
  EXPECT_TRUE(kimi_answer(200, "[]").ok());
  auto me = json::read_strict(R"({"nickname":"","user_level_name":3})");
  const KimiIdentity identity = kimi_identity_fields(*me);
  EXPECT_EQ(identity.nickname, "");
  EXPECT_EQ(identity.tier, std::nullopt);
}

}  // namespace
}  // namespace lanternwick
