// "balancing.json": its exact form, its defaults and every way a file is unreadable, on a real
// data folder.
#include "core/balancing/balancing_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

class BalancingSettingsFile : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    const auto path = dir_.write("balancing.json", text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The text the next save writes of what was read, or the read error.
  std::string round_trip(const std::string& text) {
    write(text);
    auto settings = load_balancing_settings(dir_.path());
    if (!settings.ok()) return settings.message();
    if (!save_balancing_settings(dir_.path(), *settings).ok()) return "unsaved";
    return testing::TempDir::read(dir_.path() / "balancing.json");
  }
  testing::TempDir dir_;
};

TEST_F(BalancingSettingsFile, NoFileIsTheDefaultAndTheDefaultIsTwoKeys) {
  auto settings = load_balancing_settings(dir_.path());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, default_balancing_settings());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "balancing.json"));
  EXPECT_EQ(balancing_settings_text(*settings), R"({"groups":[],"all_new":false})");
}

TEST_F(BalancingSettingsFile, WritesWhatItReadsInItsOwnForm) {
  const struct {
    const char* given;
    const char* written;
  } cases[] = {
      {R"({"groups":["a","b"],"machine_feed":{"on":false},"extra":{"x":[1]}})", R"({"groups":["a","b"],"all_new":false})"},
      {R"({"machine_feed":{}})", R"({"groups":[],"all_new":false})"},
      {R"({"machine_feed":{"on":true}})", R"({"groups":[],"all_new":false,"machine_feed":{"on":true}})"},
      {R"({"machine_feed":{"lease_hours":0}})", R"({"groups":[],"all_new":false,"machine_feed":{"on":false,"lease_hours":0}})"},
      {R"({"machine_feed":{"sent_at":{"m":5,"m":7}}})",
       R"({"groups":[],"all_new":false,"machine_feed":{"on":false,"sent_at":{"m":7}}})"},
      {R"({"machine_feed":[true]})", R"({"groups":[],"all_new":false,"machine_feed":{"on":true}})"},
      {R"({"machine_feed":{"lease_hours":null,"failed_at":{"m":-5},"Machines":null}})",
       R"({"groups":[],"all_new":false,"machine_feed":{"on":false,"failed_at":{"m":-5}}})"},
      {R"({"lent":[{"account":"X","provider":"codex","from":"a","to":"b","at":5}],"ready":null})",
       R"({"groups":[],"all_new":false,"lent":[{"account":"X","provider":"codex","from":"a","to":"b","at":5}]})"},
      {R"({"lent":[["X","claude","a","b",5,true,"runway"]],"ready":0,"critical":["c"]})",
       R"({"groups":[],"all_new":false,"lent":[{"account":"X","provider":"claude","from":"a","to":"b","at":5,)"
       R"("feed":true,"why":"runway"}],"ready":0,"critical":["c"]})"},
      {"[[\"g\"],true]  \n", R"({"groups":["g"],"all_new":true})"},
      {R"({"machine_feed":{"lent_to":[{"account":"X","provider":"anything","borrower":"m","from":"a","at":1,"lease_until":2}]}})",
       R"({"groups":[],"all_new":false,"machine_feed":{"on":false,"lent_to":[{"account":"X","provider":"anything",)"
       R"("borrower":"m","from":"a","at":1,"lease_until":2}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.given), c.written) << c.given;
}

TEST_F(BalancingSettingsFile, EveryBrokenRuleIsOneSentence) {
  const std::string cases[] = {
      "",
      "  \n",
      "null",
      R"({"groups":["a"],"groups":["b"]})",
      R"({"ready":-1})",
      R"({"ready":1.5})",
      R"({"backup":null})",
      R"({"lent":[{"account":"X","provider":"gemini","from":"a","to":"b","at":5}]})",
      R"({"lent":[{"account":"X","provider":"Claude","from":"a","to":"b","at":5}]})",
      R"({"lent":[{"account":"X","provider":null,"from":"a","to":"b","at":5}]})",
      R"({"lent":[{"account":"X","provider":{"claude":1},"from":"a","to":"b","at":5}]})",
      R"({"lent":[{"account":"X","provider":{"codex":null},"from":"a","to":"b","at":-5}]})",
      R"({"lent":[{"account":"X","provider":"claude","from":"a","to":"b"}]})",
      R"({"machine_feed":null})",
      R"({"machine_feed":{"on":true,"on":false}})",
      R"({"machine_feed":{"lease_hours":4294967296}})",
      R"({"machine_feed":{"sent_at":{"m":1.5}}})",
      R"({"machine_feed":{"sent_at":{"m":9223372036854775808}}})",
      R"({"machine_feed":{"machines":null}})",
      R"({"machine_feed":[false,[],[],[],{},null,[],{},{},[],[],1]})",
      R"({"machine_feed":{"lent":[{"account":"X","provider":"p","machine":"m","group":"g","from":"a","at":1}]}})",
      R"({"machine_feed":{"lent":[{"account":"X","provider":"p","machine":"m","group":"g","from":"a","at":"1","lease_until":2}]}})",
      R"({"groups":[]} x)",
  };
  for (const std::string& text : cases) {
    write(text);
    auto settings = load_balancing_settings(dir_.path());
    ASSERT_FALSE(settings.ok()) << text;
    EXPECT_EQ(settings.message(), kBalancingUnreadable) << text;
  }
}

TEST_F(BalancingSettingsFile, ALinkOrAnOverlongFileIsUnreadable) {
  const std::string body = R"({"groups":["a"]})";
  write(body + std::string(kBalancingFileLimit - body.size(), ' '));
  EXPECT_TRUE(load_balancing_settings(dir_.path()).ok());
  write(body + std::string(kBalancingFileLimit - body.size() + 1, ' '));
  EXPECT_EQ(load_balancing_settings(dir_.path()).message(), kBalancingUnreadable);
  const auto target = dir_.write("elsewhere.json", body);
  std::filesystem::remove(dir_.path() / "balancing.json");
  std::filesystem::create_symlink(target, dir_.path() / "balancing.json");
  EXPECT_EQ(load_balancing_settings(dir_.path()).message(), kBalancingUnreadable);
}

TEST(BalancingNumbers, EffectiveValues) {
  BalancingSettings s;
  EXPECT_EQ(effective_ready(s), 2u);
  EXPECT_EQ(effective_lookahead_minutes(s), 30u);
  EXPECT_EQ(effective_runway_minutes(s), 180u);
  EXPECT_EQ(effective_coverage_grace_minutes(s), 10u);
  EXPECT_EQ(effective_lease_hours(s.machine_feed), 6u);
  s.ready = 0, s.lookahead_minutes = 0, s.runway_minutes = 0, s.coverage_grace_minutes = 0, s.machine_feed.lease_hours = 0;
  EXPECT_EQ(effective_ready(s), 1u);
  EXPECT_EQ(effective_lookahead_minutes(s), 0u);
  EXPECT_EQ(effective_runway_minutes(s), 0u);
  EXPECT_EQ(effective_coverage_grace_minutes(s), 1u);
  EXPECT_EQ(effective_lease_hours(s.machine_feed), 1u);
  s.ready = 11, s.lookahead_minutes = 721, s.runway_minutes = 9999, s.coverage_grace_minutes = 241,
  s.machine_feed.lease_hours = 73;
  EXPECT_EQ(effective_ready(s), 10u);
  EXPECT_EQ(effective_lookahead_minutes(s), 720u);
  EXPECT_EQ(effective_runway_minutes(s), 720u);
  EXPECT_EQ(effective_coverage_grace_minutes(s), 240u);
  EXPECT_EQ(effective_lease_hours(s.machine_feed), 72u);
}

}  // namespace
}  // namespace lanternwick
