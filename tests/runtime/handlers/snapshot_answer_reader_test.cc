// Reading a snapshot answer back for the onboarding checklist: what is kept, what is dropped and
// when the read counts as incomplete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "runtime/handlers/onboarding.h"
#include "runtime/handlers/snapshot_answer_reader.h"

namespace lanternwick {
namespace {

constexpr char kAccount[] =
    R"({"id":"a1","label":"Work","provider":"claude","kind":"oauth","pool":"default","enabled":true,"created_at":1)";

std::string account(const std::string& more = "") { return std::string(kAccount) + more + "}"; }

SnapshotAnswerRead read(const std::string& text) { return read_snapshot_answer(json::read_strict(text).value()); }

std::vector<std::string> account_ids(const Snapshot& s) {
  std::vector<std::string> ids;
  for (const Account& a : s.accounts) ids.push_back(a.id);
  return ids;
}

TEST(SnapshotAnswerReader, KeepsWhatReadsAndFlagsWhatDoesNot) {
  struct Case {
    std::string answer;
    std::vector<std::string> accounts;
    bool incomplete;
  };
  const Case cases[] = {
      {"{}", {}, false},
      {R"({"accounts":[)" + account() + R"(,{"id":"a2"}]})", {"a1"}, true},
      {R"({"accounts":[)" + account(R"(,"extra":1,"usage":{"used_percent":1,"observed_at":2,"source":"x","more":0})") +
           "]}",
       {"a1"},
       false},
      {R"({"accounts":[["a1","L","claude","oauth","p",true,1,null,)"
       R"({"used_percent":1,"observed_at":1,"source":"provider","extra":1},null,null]]})",
       {"a1"},
       false},
      {R"({"accounts":[)" + account(R"(,"usage":{"windows":null,"used_percent":1,"observed_at":2,"source":"x"})") + "]}",
       {},
       true},
      {R"({"accounts":[{"id":"a1","label":"W","provider":"claude","kind":{"oauth":null},"pool":"p","enabled":true,"created_at":1}]})",
       {"a1"},
       false},
      {R"({"accounts":[{"id":"a1","label":"W","provider":"claude","kind":"other","pool":"p","enabled":true,"created_at":1}]})",
       {},
       true},
      {R"({"accounts":[{"id":"a1","label":"W","provider":"claude","kind":"oauth","pool":"p","enabled":true,"created_at":1.0}]})",
       {},
       true},
      {R"({"routes":"text","events":7,"policies":{}})", {}, false},
      {R"({"projects":{}})", {}, true},
      {R"({"accounts":null,"memberships":null})", {}, false},
  };
  for (const Case& c : cases) {
    SnapshotAnswerRead got = read(c.answer);
    EXPECT_EQ(account_ids(got.snapshot), c.accounts) << c.answer;
    EXPECT_EQ(got.incomplete, c.incomplete) << c.answer;
  }
}

TEST(SnapshotAnswerReader, RecordsAndTablesReadAsTheirKindSays) {
  SnapshotAnswerRead got = read(R"({
    "organizations":[{"id":"o1","name":"Acme","created_at":1},{"id":"o2","name":"B","created_at":1,"extra":0}],
    "machines":[{"name":"m","created_at":1,"pool":"p","device":"laptop","user":1000}],
    "memberships":{"a1":"o1","a2":3},
    "elsewhere":{"a1":-3},
    "default_shared":["x",1,"y"]})");
  ASSERT_EQ(got.snapshot.organizations.size(), 1u);
  EXPECT_EQ(got.snapshot.organizations[0].id, "o1");
  ASSERT_EQ(got.snapshot.machines.size(), 1u);
  EXPECT_TRUE(got.snapshot.memberships.empty());
  EXPECT_EQ(got.snapshot.elsewhere, (std::map<std::string, int64_t>{{"a1", -3}}));
  EXPECT_EQ(got.snapshot.default_shared, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(got.incomplete);

  EXPECT_TRUE(read(R"({"elsewhere":{"a1":1.5}})").snapshot.elsewhere.empty());
  EXPECT_TRUE(read(R"({"elsewhere":{"a1":1.5}})").incomplete);
}

// One unreadable account leaves the checklist the rest of the store, organizations included.
TEST(SnapshotAnswerReader, OneBadAccountKeepsTheOrganizationsForTheChecklist) {
  OnboardingFacts facts;
  read_snapshot_facts(facts, json::read_strict(R"({"accounts":[)" + account() +
                                               R"(,{"id":"a2","provider":"claude","enabled":true}],
      "organizations":[{"id":"o1","name":"Acme","created_at":1}]})")
                                 .value());
  ASSERT_TRUE(facts.snapshot);
  EXPECT_EQ(facts.snapshot->organizations.size(), 1u);
  EXPECT_TRUE(wants_organization_facts(facts));
  EXPECT_EQ(facts.degraded, (std::vector<std::string>{"snapshot"}));
  // The raw answer's count takes the account the reader dropped.
  EXPECT_EQ(facts.account_counts, (std::vector<std::pair<std::string, uint64_t>>{{"claude", 2}, {"codex", 0}}));

  OnboardingFacts not_an_object;
  read_snapshot_facts(not_an_object, json::read_strict("[]").value());
  EXPECT_FALSE(not_an_object.snapshot);
  EXPECT_EQ(not_an_object.degraded, (std::vector<std::string>{"snapshot"}));
}

}  // namespace
}  // namespace lanternwick
