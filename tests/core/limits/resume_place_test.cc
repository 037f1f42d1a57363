// Where a limited session continues and on which model: the model table, the place of a
// configuration folder, and the decisions for each place against the accounts' room.
#include "core/limits/resume_place.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick {
namespace {

const std::filesystem::path kData = "/d/data";

TEST(ResumePlace, ModelOnlyForAModelLimit) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> limit_type;
    bool model_limit;
    std::optional<std::string> wanted;
  };
  const std::vector<Case> cases = {
      {"claude-fable-1", "seven_day_x", true, kOpusModel},
      {"claude-opus-4", "seven_day_opus", true, kSonnetModel},
      {"claude-sonnet-4", "seven_day_opus", true, std::nullopt},
      {"claude-haiku-4", "seven_day_x", true, std::nullopt},
      {std::nullopt, "seven_day_opus", true, kSonnetModel},
      {std::nullopt, "seven_day_x", true, kOpusModel},
      {"claude-opus-4", "five_hour", false, std::nullopt},
  };
  for (const Case& c : cases) {
    LimitHit limit;
    limit.model = c.model;
    limit.limit_type = c.limit_type;
    limit.model_limit = c.model_limit;
    EXPECT_EQ(target_model(limit), c.wanted) << c.model.value_or("-") << " " << c.limit_type.value_or("-");
  }
}

TEST(ResumePlace, PlaceOfAConfigurationFolder) {
  const std::vector<std::pair<std::string, std::string>> bindings = {
      {"/w", "outer"}, {"/w/app", "inner"}, {"/w/app/", "later"}};
  auto place = [&](const std::string& config, const std::string& folder) {
    return find_session_place(kData, config, folder, bindings);
  };
  EXPECT_EQ(std::get<AccountHome>(place("/d/data/homes/alice.run-7/x", "/w")).account, "alice");
  EXPECT_EQ(std::get<GroupRuntime>(place("/d/data/runtimes/claude-g.run-1", "/w")).group, "g");
  EXPECT_EQ(std::get<GroupRuntime>(place("/d/data/runtimes/claude-", "/w")).group, "");
  EXPECT_EQ(std::get<BoundFolder>(place("/d/data/runtimes/codex-g", "/w/app/src")).group, "later");
  EXPECT_EQ(std::get<BoundFolder>(place("/home/me/.claude", "/w/other")).group, "outer");
  EXPECT_TRUE(std::holds_alternative<OwnSignIn>(place("/home/me/.claude", "/elsewhere")));
  EXPECT_TRUE(std::holds_alternative<OwnSignIn>(place("/home/me/.claude", "/w2")));
}

class ResumeChoiceTest : public ::testing::Test {
 protected:
  ResumeChoiceTest() {
    context_.data_folder = kData;
    context_.room.accounts = {{"full", {1000, "g", false, false}},
                              {"roomy", {std::nullopt, "g", true, true}},
                              {"weekly", {2000, "h", false, true}}};
    context_.room.groups = {{"g", {"full", "roomy"}}, {"h", {"weekly"}}, {"ghosts", {"nobody"}}};
    session_.folder = "/w/app";
    session_.host = "terminal";
  }
  ResumeChoice choose(const std::string& config) {
    session_.config = config;
    return choose_resume_target(session_, context_);
  }
  ResumeContext context_;
  LimitedPlace session_;
};

TEST_F(ResumeChoiceTest, AccountHomeContinuesInPlaceOrMovesToItsGroup) {
  const ResumeTarget in_place{"/d/data/homes/roomy", std::nullopt, std::nullopt, false, std::nullopt};
  EXPECT_EQ(std::get<ResumeTarget>(choose("/d/data/homes/roomy")), in_place);
  // A full account moves to its group's runtime home, else to the own folder its binding allows.
  EXPECT_EQ(std::get<NoRoom>(choose("/d/data/homes/full")), (NoRoom{"g", 1000}));
  context_.own_config = "/home/me/.claude";
  context_.bindings = {{"/w", "g"}};
  EXPECT_EQ(std::get<ResumeTarget>(choose("/d/data/homes/full")),
            (ResumeTarget{"/home/me/.claude", "/d/data/homes/full", std::nullopt, false, "g"}));
  context_.own_sign_in_off = true;
  EXPECT_EQ(std::get<NoRoom>(choose("/d/data/homes/full")), (NoRoom{"g", 1000}));
  context_.runtime_groups = {"g"};
  session_.host = "dashboards";
  EXPECT_EQ(std::get<ResumeTarget>(choose("/d/data/homes/full")),
            (ResumeTarget{"/d/data/runtimes/claude-g", "/d/data/homes/full", std::nullopt, true, "g"}));
  // A weekly limit of one model: the usable account has room for the smaller model.
  session_.limit.model = "claude-opus-4";
  session_.limit.model_limit = true;
  context_.runtime_groups = {"h"};
  EXPECT_EQ(std::get<ResumeTarget>(choose("/d/data/homes/weekly")).model, kSonnetModel);
  // An account the windows do not list is judged by its folder's group.
  EXPECT_EQ(std::get<NoRoom>(choose("/d/data/homes/stranger")), (NoRoom{"g", 1000}));
  context_.bindings.clear();
  EXPECT_EQ(std::get<NoRoom>(choose("/d/data/homes/stranger")), NoRoom{});
}

TEST_F(ResumeChoiceTest, GroupPlacesAndTheOwnSignIn) {
  EXPECT_EQ(std::get<ResumeTarget>(choose("/d/data/runtimes/claude-g")).pool, "g");
  EXPECT_EQ(std::get<NoRoom>(choose("/d/data/runtimes/claude-h")), (NoRoom{"h", 2000}));
  EXPECT_EQ(std::get<NoRoom>(choose("/d/data/runtimes/claude-ghosts")), (NoRoom{"ghosts", std::nullopt}));

  EXPECT_TRUE(std::holds_alternative<OwnAccountUnknown>(choose("/home/me/.claude")));
  context_.room.current_claude_account = "full";
  EXPECT_EQ(std::get<NoRoom>(choose("/home/me/.claude")), (NoRoom{std::nullopt, 1000}));
  context_.room.current_claude_account = "roomy";
  EXPECT_EQ(std::get<ResumeTarget>(choose("/home/me/.claude")).config, "/home/me/.claude");
  context_.room.accounts.clear();
  EXPECT_EQ(std::get<NoRoom>(choose("/home/me/.claude")), NoRoom{});
}

}  // namespace
}  // namespace lanternwick
