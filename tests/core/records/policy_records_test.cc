#include "core/records/policy_records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/record_test_support.h"

namespace lanternwick {
namespace {

using testing::read_text_with;
using testing::written;
using testing::written_entry;

constexpr const char* kDefaultPolicy =
    R"({"provider":"claude","pool":"default","target":"managed","enabled":true,"threshold_percent":90.0,)"
    R"("hysteresis_percent":10.0,"cooldown_seconds":1800,"max_age_seconds":300,"last_switched_at":null})";

std::string policy_text(const std::string& text) {
  return testing::rewritten_with(read_rotation_policy, write_rotation_policy, text);
}

TEST(PolicyRecords, PolicyFormsReadAndWriteBackCanonically) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {kDefaultPolicy, kDefaultPolicy},
      // Whole numbers as integers; "last_switched_at" left out.
      {R"({"provider":"claude","pool":"default","target":"managed","enabled":true,"threshold_percent":90,)"
       R"("hysteresis_percent":10,"cooldown_seconds":1800,"max_age_seconds":300})",
       kDefaultPolicy},
      {R"(["claude","default","managed",true,90,10,1800,300,null])", kDefaultPolicy},
      {R"(["claude","default","managed",true,90,10,1800,300])", kDefaultPolicy},
      // "enabled" defaults to false; any target and a negative cooldown read (the store refuses them).
      {R"({"provider":"codex","pool":"p","target":"other","threshold_percent":12.5,"hysteresis_percent":0,)"
       R"("cooldown_seconds":-5,"max_age_seconds":1,"last_switched_at":7})",
       R"({"provider":"codex","pool":"p","target":"other","enabled":false,"threshold_percent":12.5,)"
       R"("hysteresis_percent":0.0,"cooldown_seconds":-5,"max_age_seconds":1,"last_switched_at":7})"},
      {R"({"provider":"claude","pool":"p","target":"t","threshold_percent":1,"hysteresis_percent":0,)"
       R"("cooldown_seconds":1.0,"max_age_seconds":1})",
       "error: invalid type: floating point `1.0`, expected i64"},
      {R"({"provider":"claude","pool":"p","target":"t","hysteresis_percent":0,"cooldown_seconds":1,)"
       R"("max_age_seconds":1})",
       "error: missing field `threshold_percent`"},
      {R"(["claude","default","managed"])", "error: invalid length 3, expected struct RotationPolicy with 9 elements"},
      {R"("managed")", "error: invalid type: string \"managed\", expected struct RotationPolicy"},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_text(c.text), c.written) << c.text;
}

TEST(PolicyRecords, RulesNeedEnabledAndKnowOnlyTheirKeys) {
  const std::string rule =
      R"({"path":"/w","provider":"codex","account_id":"a","target":"managed","enabled":true,"created_at":5,)"
      R"("expires_at":null})";
  auto rules = read_text_with(read_rules, "[" + rule + R"(,["/x","claude","b","claude_cli",false,6,9]])");
  ASSERT_TRUE(rules.ok()) << rules.message();
  EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_rules(w, *rules); }),
            R"({"rules":[)" + rule +
                R"(,{"path":"/x","provider":"claude","account_id":"b","target":"claude_cli","enabled":false,)"
                R"("created_at":6,"expires_at":9}]})");

  EXPECT_EQ(read_text_with(read_rules,
                           R"([{"path":"/w","provider":"codex","account_id":"a","target":"m","created_at":5}])")
                .message(),
            "missing field `enabled`");
  EXPECT_FALSE(read_text_with(read_rules, R"([{"path":"/w","provider":"codex","account_id":"a","target":"m",)"
                                          R"("enabled":true,"created_at":5,"pool":"p"}])")
                   .ok());
}

TEST(PolicyRecords, GroupsMergeTheirOrganizationsAndWriteTheShortestForm) {
  struct Case {
    std::string text;
    std::vector<std::string> organizations;
    std::string written;
  };
  const std::string head = R"("pool":"g","name":"G","folders":["/a"],"created_at":4)";
  const Case cases[] = {
      {"{" + head + R"(,"organization":"A","organizations":["B","A","B"]})", {"A", "B"},
       "{" + head + R"(,"organizations":["A","B"]})"},
      {"{" + head + R"(,"organization":null,"organizations":["X"]})", {"X"}, "{" + head + R"(,"organization":"X"})"},
      {"{" + head + R"(,"tokens":false,"off":false,"sources":[],"shared_accounts":[]})", {}, "{" + head + "}"},
      {"{" + head + R"(,"organization":"A","shared_accounts":["s"]})", {"A"},
       "{" + head + R"(,"organization":"A","shared_accounts":["s"]})"},
      {"{" + head + R"(,"sources":["h/o"],"tokens":true,"off":true})", {},
       "{" + head + R"(,"sources":["h/o"],"tokens":true,"off":true})"},
      {R"(["g","G",["/a"],4,[],null,["A","B"]])", {"A", "B"}, "{" + head + R"(,"organizations":["A","B"]})"},
  };
  for (const Case& c : cases) {
    auto projects = read_text_with(read_projects, "[" + c.text + "]");
    ASSERT_TRUE(projects.ok()) << c.text << ": " << projects.message();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ(projects->front().organizations, c.organizations) << c.text;
    EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_projects(w, *projects); }),
              R"({"projects":[)" + c.written + "]}")
        << c.text;
  }
  EXPECT_EQ(read_text_with(read_projects, R"([{"pool":"g","name":"G","created_at":4}])").message(),
            "missing field `folders`");
  EXPECT_EQ(read_text_with(read_projects, R"([{"pool":"g","name":"G","folders":null,"created_at":4}])").message(),
            "invalid type: null, expected a sequence");
}

TEST(PolicyRecords, EmptyListsAreWrittenAsEmptyArrays) {
  EXPECT_EQ(written_entry([](json::Writer& w) {
              write_snapshot_policies(w, {});
              write_snapshot_rules(w, {});
              write_snapshot_projects(w, {});
            }),
            R"({"policies":[],"rules":[],"projects":[]})");
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

TEST(PolicyRules, ValidationOfStoredPolicies) {
  EXPECT_EQ(written([](json::Writer& w) { write_rotation_policy(w, default_rotation_policy(Provider::claude, "default")); }),
            kDefaultPolicy);
  struct Case {
    const char* what;
    void (*change)(RotationPolicy&);
    bool valid;
  };
  const Case cases[] = {
      {"default", [](RotationPolicy&) {}, true},
      {"pool of 32", [](RotationPolicy& p) { p.pool = std::string(32, 'a'); }, true},
      {"pool of 33", [](RotationPolicy& p) { p.pool = std::string(33, 'a'); }, false},
      {"pool with capital", [](RotationPolicy& p) { p.pool = "Team"; }, false},
      {"claude_cli for claude", [](RotationPolicy& p) { p.target = "claude_cli"; }, true},
      {"claude_cli for codex", [](RotationPolicy& p) { p.target = "claude_cli", p.provider = Provider::codex; }, false},
      {"other target", [](RotationPolicy& p) { p.target = "other"; }, false},
      {"threshold 0", [](RotationPolicy& p) { p.threshold_percent = 0, p.hysteresis_percent = 0; }, false},
      {"threshold 100", [](RotationPolicy& p) { p.threshold_percent = 100; }, true},
      {"hysteresis equal to threshold", [](RotationPolicy& p) { p.hysteresis_percent = 90; }, false},
      {"negative cooldown", [](RotationPolicy& p) { p.cooldown_seconds = -5; }, false},
      {"cooldown of a week", [](RotationPolicy& p) { p.cooldown_seconds = 604800; }, true},
      {"max age 0", [](RotationPolicy& p) { p.max_age_seconds = 0; }, false},
      {"max age over a day", [](RotationPolicy& p) { p.max_age_seconds = 86401; }, false},
      {"switched at 0", [](RotationPolicy& p) { p.last_switched_at = 0; }, false},
  };
  for (const Case& c : cases) {
    RotationPolicy p = default_rotation_policy(Provider::claude, "default");
    c.change(p);
    Status st = validate_rotation_policy(p);
    EXPECT_EQ(st.ok(), c.valid) << c.what;
    if (!st.ok()) {
      EXPECT_EQ(st.message(), "Invalid rotation policy") << c.what;
    }
  }
}

}  // namespace
}  // namespace lanternwick
