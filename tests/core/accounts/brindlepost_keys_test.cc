// Keys added from the Brindlepost vault: the record file, the listing and the plan, on a real data
// folder and store with the stand-in vault.
#include "core/accounts/brindlepost_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_writer.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/anthropic_keys.h"
#include "core/agents/brindlepost_tool.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::BrindlepostStandIn;
using testing::env_with;
using testing::TempDir;

const std::string kSlot = "team-a/prod/ANTHROPIC_API_KEY";

class BrindlepostKeys : public testing::StoreTest {
 protected:
  BrindlepostKeys() : vault_tool_(dir_.path()) { open(); }
  std::string data() const { return dir_.path().string(); }
  platform::EnvLookup env() const {
    return env_with({{"LANTERNWICK_BRINDLEPOST_BIN", vault_tool_.program()}, {"PATH", "/usr/bin:/bin"}});
  }
  std::vector<BrindlepostRecord> records() { return read_brindlepost_records(data()).value(); }
  Status record(const std::string& slot, std::vector<SavedKeyTarget> targets) {
    return record_brindlepost_keys(data(), *store_, slot, targets, clock_.unix_now_secs());
  }
  Result<json::Value> plan(BrindlepostAddRequest request) {
    return plan_brindlepost_keys(*store_, data(), request, env());
  }

  BrindlepostStandIn vault_tool_;
};

TEST_F(BrindlepostKeys, ReadsTheRecordFileStrictly) {
  EXPECT_TRUE(records().empty());
  const std::string target = R"("target": {"kind": "openrouter"}, "added_at": 5)";
  for (const std::string& text : {std::string(), std::string(R"({"keys": [{"slot": "s", )" + target + R"(, "x": 1}]})"),
                                 std::string(R"({"keys": [{"slot": "s", "target": {"kind": "zai"}, "added_at": 5}]})"),
                                 std::string(R"({"keys": []} x)")}) {
    dir_.write(kBrindlepostRecordsFileName, text);
    EXPECT_EQ(read_brindlepost_records(data()).message(), kBrindlepostRecordsUnreadable) << text;
  }
  dir_.write(kBrindlepostRecordsFileName, R"({"keys": [{"slot": "s", )" + target + "}]}");
  ASSERT_EQ(records(), (std::vector<BrindlepostRecord>{{"s", SavedOpenrouterKey{}, 5}}));
  EXPECT_EQ(brindlepost_records_json(records()), R"({
  "keys": [
    {
      "slot": "s",
      "target": {
        "kind": "openrouter",
        "pool": null
      },
      "added_at": 5
    }
  ]
})");
  EXPECT_EQ(json::write_value(target_json(SavedOpenrouterKey{})), R"({"kind":"openrouter","pool":null})");
}

TEST_F(BrindlepostKeys, RecordingKeepsOneLiveRecordPerTarget) {
  auto first = add("first", "sk-ant-api03-first", "default", Provider::claude, AccountKind::api_key);
  auto second = add("second", "sk-ant-api03-second", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(first.ok() && second.ok());
  const SavedKeyTarget a = SavedAccount{first->id}, b = SavedAccount{second->id};
  ASSERT_TRUE(record("x/prod/ANTHROPIC_API_KEY", {a, b, SavedAnthropicKey{"nowhere"}}).ok());
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(record("y/prod/ANTHROPIC_API_KEY", {a}).ok());
  EXPECT_EQ(records(), (std::vector<BrindlepostRecord>{{"x/prod/ANTHROPIC_API_KEY", b, 1'700'000'000},
                                                       {"y/prod/ANTHROPIC_API_KEY", a, 1'700'000'010}}));
  // A removed account's record goes at the next recording, whatever it records.
  ASSERT_TRUE(change([&](Snapshot& s) { std::erase_if(s.accounts, [&](const Account& x) { return x.id == second->id; }); }).ok());
  ASSERT_TRUE(record("z/prod/ANTHROPIC_API_KEY", {}).ok());
  EXPECT_EQ(records().size(), 1u);

  // The newest 256 stay.
  std::vector<SavedKeyTarget> many(256, a);
  ASSERT_TRUE(record("y/prod/ANTHROPIC_API_KEY", many).ok());
  ASSERT_TRUE(record("y/prod/ANTHROPIC_API_KEY", {a, a}).ok());
  EXPECT_EQ(records().size(), 2u);

  dir_.write(kBrindlepostRecordsFileName, "{");
  EXPECT_EQ(record("z/prod/ANTHROPIC_API_KEY", {a}).message(), kBrindlepostRecordsUnreadable);
  EXPECT_EQ(TempDir::read(dir_ / kBrindlepostRecordsFileName), "{");
}

TEST_F(BrindlepostKeys, ListsTheVaultsKeysWithWhereTheyWent) {
  auto account = add("team-a (prod)", "sk-ant-api03-x", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(record(kSlot, {SavedAccount{account->id}, SavedAnthropicKey{"gone"}}).ok());
  auto listed = brindlepost_keys_answer(*store_, data(), env());
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(json::write_value(*listed->find("status")), R"("ok")");
  const auto& keys = listed->find("keys")->items();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(json::write_value(keys[0]),
            R"({"slot":"team-a/prod/ANTHROPIC_API_KEY","project":"team-a","env":"prod","name":"ANTHROPIC_API_KEY",)"
            R"("kind":"anthropic","expires":"2027-01-31","rotated":"2026-07-01","expired":false,"can_add":true,)"
            R"("why_not":null,"added":[{"kind":"account","account_id":")" + account->id +
                R"j(","label":"team-a (prod)","pool":"tokens","metered":true}]})j");
  EXPECT_EQ(json::write_value(*keys[1].find("kind")), R"("openrouter")");
  EXPECT_EQ(json::write_value(*keys[2].find("why_not")),
            R"("Project Brindlepost records this key as expired. Rotate it there, then add it.")");
  EXPECT_FALSE(keys[3].find("can_add")->as_bool());
  EXPECT_NE(keys[3].find("why_not")->as_string().find("An OpenAI key cannot be added yet"), std::string::npos);

  dir_.write(kBrindlepostRecordsFileName, "{");
  listed = brindlepost_keys_answer(*store_, data(), env());
  EXPECT_EQ(listed->find("degraded")->items().size(), 1u);
  EXPECT_TRUE(listed->find("keys")->items()[0].find("added")->items().empty());

  listed = brindlepost_keys_answer(*store_, data(), env_with({{"PATH", "/nowhere"}}));
  EXPECT_EQ(json::write_value(*listed->find("status")), R"("absent")");
  EXPECT_EQ(listed->find("why")->as_string(), kBrindlepostNotInstalled);
  EXPECT_TRUE(listed->find("keys")->items().empty());
}

TEST_F(BrindlepostKeys, PlansTheStepsOrTheFirstRefusal) {
  ASSERT_TRUE(change([](Snapshot& s) { s.projects.push_back(testing::group("team", "/work/team")); }).ok());
  const struct {
    BrindlepostAddRequest request;
    std::string steps_or_refusal;
  } cases[] = {
      {{" " + kSlot + " ", "both"},
       R"j([{"target":"account","args":["accounts","add","--provider","claude","--kind","api-key","--label=team-a (prod)","--pool","default","--secret-stdin"]},)j"
       R"({"target":"anthropic","name":"team-a","args":["agents","anthropic","set","team-a","--key-stdin"]}])"},
      {{kSlot, "account", "Team A"},
       R"([{"target":"account","args":["accounts","add","--provider","claude","--kind","api-key","--label=Team A","--pool","default","--secret-stdin"]}])"},
      {{kSlot, "both", "Team A"}, "Give the key a name: 1 to 32 lowercase letters, digits and hyphens, such as team-a."},
      {{kSlot, "account", std::string(76, 'a') + "     "},
       "Give the key a name: 1 to 32 lowercase letters, digits and hyphens, such as team-a."},
      {{kSlot, "agent", std::nullopt, "team"},
       "A Claude API key always goes to the pay-per-token group; choose no group for it."},
      {{kSlot, "account", std::nullopt, std::nullopt, "claude-opus-4"},
       "A model belongs to a named key. An account in the pay-per-token group takes its model at launch: leave out "
       "the model, or add a named key too."},
      {{kSlot, "everywhere"},
       "An Anthropic key goes to an account in the pay-per-token group, a named key for Hermes, or both; an "
       "OpenRouter key goes to the agents' key."},
      {{"team-a/prod/OPENROUTER_API_KEY", "both"},
       "An Anthropic key goes to an account in the pay-per-token group, a named key for Hermes, or both; an "
       "OpenRouter key goes to the agents' key."},
      {{"team-a/prod/OPENROUTER_API_KEY", std::nullopt, std::nullopt, "team", "moonshotai/kimi-k2"},
       R"([{"target":"openrouter","pool":"team","args":["agents","openrouter","set","--key-stdin","--pool","team","--model","moonshotai/kimi-k2"]}])"},
      {{"team-a/prod/OPENROUTER_API_KEY", std::nullopt, std::nullopt, "nope"},
       "That group id names no group. Choose a group, or none for the key every folder uses."},
      {{"old/prod/ANTHROPIC_API_KEY"}, "Project Brindlepost records this key as expired. Rotate it there, then add it."},
      {{"team-a/prod/NOT_LISTED_KEY"},
       "Project Brindlepost holds no provider key under that name. lanternwick keys brindlepost lists the ones it "
       "holds."},
      {{"team-a/dev/ANTHROPIC_API_KEY"}, kBrindlepostBadName},
  };
  for (const auto& c : cases) {
    auto planned = plan(c.request);
    const std::string got = planned.ok() ? json::write_value(*planned->find("steps")) : planned.message();
    EXPECT_EQ(got, c.steps_or_refusal) << c.request.slot << " " << c.request.to.value_or("");
  }
  auto planned = plan({kSlot});
  ASSERT_TRUE(planned.ok());
  EXPECT_EQ(planned->find("engine")->as_string(), vault_tool_.home().string());
  EXPECT_EQ(planned->find("kind")->as_string(), "anthropic");
}

TEST_F(BrindlepostKeys, RefusesWhatIsAlreadySaved) {
  auto account = add("team-a (prod)", "sk-ant-api03-x", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(record(kSlot, {SavedAccount{account->id}}).ok());
  EXPECT_EQ(plan({kSlot, "both", std::nullopt, std::nullopt, std::nullopt, true}).message(),
            "This key is already an account in the pay-per-token group. Remove that account first to add it again.");
  EXPECT_TRUE(plan({kSlot, "agent"}).ok());

  ASSERT_TRUE(vault_->delete_secret(account->id).ok());
  EXPECT_EQ(plan({kSlot}).message(),
            "The saved Claude API key team-a (prod) has no stored value, so Lanternwick cannot tell whether this is "
            "the same key. Remove that account or add its key again, then add this one.");
  vault_->fail_reads = true;
  EXPECT_EQ(plan({kSlot}).message(),
            "Lanternwick could not read the saved Claude API keys now, so it cannot tell whether this key is already "
            "saved. Try again in a moment.");
}

TEST_F(BrindlepostKeys, RecordAnswerNamesTheTargetsAndLogsTheAddition) {
  EventLog log{clock_};
  log.install({dir_.path() / "logs"});
  auto answer = brindlepost_key_record_answer(*store_, data(), " " + kSlot, {SavedAnthropicKey{"team-a"}},
                                              clock_.unix_now_secs(), log);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer),
            R"({"slot":"team-a/prod/ANTHROPIC_API_KEY","targets":[{"kind":"anthropic","name":"team-a"}]})");
  const std::string logged = TempDir::read(dir_.path() / "logs/lanternwick.log");
  EXPECT_NE(logged.find("brindlepost_key"), std::string::npos);
  EXPECT_NE(logged.find("added"), std::string::npos);
  EXPECT_EQ(brindlepost_key_record_answer(*store_, data(), "bad", {}, 0, log).message(), kBrindlepostBadName);
}

}  // namespace
}  // namespace lanternwick
