// The settings bundle's canonical text, its strict reader and the narrowing to named groups.
#include "runtime/handlers/settings_bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/json_writer.h"
#include "core/limits/ceiling_operations.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

Bundle full_bundle() {
  Bundle b;
  b.exported_at = -5;
  BundleGroupEntry g{.name = "Web\nteam", .pool = "p1", .organization = "Acme", .also_organizations = {"Beta"},
                     .repositories = {"github.com/acme/web"}, .plain_folders = {"/srv/x"}, .sources = {"s"}};
  b.groups = {g, BundleGroupEntry{.name = "Bare", .pool = "p2"}};
  b.organizations = {{"Acme", {"acme.io"}, {"claude:1"}}, {"Beta", {}, {}}, {"Gamma", {}, {}}};
  b.agents = BundleAgents{std::nullopt, {"hermes"}};
  RotationPolicy policy = default_rotation_policy(Provider::claude, "p1");
  policy.threshold_percent = 80;
  policy.hysteresis_percent = 0;
  b.policies = {policy, default_rotation_policy(Provider::codex, "p2")};
  b.inbox = BundleInbox{"https://mail.example.com", "cid"};
  b.shell_hook = "on";
  b.ceilings = {{std::nullopt, 500}, {"p1", 300}, {"p2", 200}};
  b.claude_model = "opus";
  b.signature = Signature{"k", "s"};
  return b;
}

TEST(SettingsBundle, CanonicalTextReadsBackToTheSameBytes) {
  const std::string text = serialize_settings_bundle(full_bundle());
  EXPECT_TRUE(text.starts_with(
            R"({"format":"lanternwick-settings/1","exported_at":-5,"groups":[{"name":"Web\nteam","pool":"p1",)"
            R"("organization":"Acme","also_organizations":["Beta"],"repositories":["github.com/acme/web"],)"
            R"("plain_folders":["/srv/x"],"sources":["s"]},)"))
      << text;
  EXPECT_NE(text.find(R"({"name":"Bare","pool":"p2","organization":null,"repositories":[],"plain_folders":[],)"
                      R"("sources":[]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"name":"Beta","domains":[]})"), std::string::npos);
  EXPECT_NE(text.find(R"("agents":{"default":null,"disabled":["hermes"]})"), std::string::npos);
  EXPECT_NE(text.find(R"("threshold_percent":80.0,"hysteresis_percent":0e0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_switched_at":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("ceilings":[{"cents":500},{"group":"p1","cents":300})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("claude_model":"opus","signature":{"key":"k","sig":"s"}})")) << text;
  auto read = read_settings_bundle(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(serialize_settings_bundle(*read), text);
  // The signed bytes leave the signature out, not as null.
  EXPECT_EQ(unsigned_bundle_bytes(*read).find("signature"), std::string::npos);
  EXPECT_NE(unsigned_bundle_bytes(*read).find(R"("hysteresis_percent":0e0,)"), std::string::npos);
  EXPECT_EQ(read->policies[0].hysteresis_percent, 0.0);

  // The smallest bundle: absent members stay absent, "agents" is written as null.
  auto smallest = read_settings_bundle(R"({"exported_at":1,"format":"lanternwick-settings/1","agents":null})");
  ASSERT_TRUE(smallest.ok());
  EXPECT_EQ(serialize_settings_bundle(*smallest),
            R"({"format":"lanternwick-settings/1","exported_at":1,"groups":[],"organizations":[],"agents":null,)"
            R"("policies":[]})");
}

// The export's answer lists every object's keys in ascending order; a file written from it reads
// back to the same bundle, so the canonical text it is verified against is the same.
TEST(SettingsBundle, AnswerFormSortsEveryObjectAndReadsBackToTheCanonicalText) {
  const Bundle bundle = full_bundle();
  const std::string answer = json::write_value(settings_bundle_value(bundle));
  EXPECT_TRUE(answer.starts_with(R"({"agents":{"default":null,"disabled":["hermes"]},"ceilings":[{"cents":500,"group":null},)"
                                 R"({"cents":300,"group":"p1"})"))
      << answer;
  EXPECT_NE(answer.find(R"({"also_organizations":["Beta"],"name":"Web\nteam","organization":"Acme",)"
                        R"("plain_folders":["/srv/x"],"pool":"p1",)"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"("inbox":{"client_id":"cid","origin":"https://mail.example.com"})"), std::string::npos);
  EXPECT_TRUE(answer.ends_with(R"("shell_hook":"on","signature":{"key":"k","sig":"s"}})")) << answer;
  auto read = read_settings_bundle(answer);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(serialize_settings_bundle(*read), serialize_settings_bundle(bundle));
}

TEST(SettingsBundle, ReaderRefusesAnyDocumentOutsideTheFormat) {
  const std::string head = R"({"format":"lanternwick-settings/1","exported_at":1)";
  const std::string group = R"({"name":"a","pool":"p")";
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {head + "}", true},
      {head + R"(,"ceilings":[{"cents":250000}]})", true},
      {head + R"(,"groups":[)" + group + R"(,"organization":null}]})", true},
      {head + " }  \n", true},
      {head + R"(,"extra":1})", false},
      {head + R"(,"groups":[)" + group + R"(,"x":1}]})", false},
      {head + R"(,"groups":[)" + group + R"(,"name":"b"}]})", false},
      {head + R"(,"groups":[{"name":"a"}]})", false},
      {head + R"(,"groups":null})", false},
      {head + R"(,"ceilings":[{"cents":4294967296}]})", false},
      {head + R"(,"ceilings":[{"cents":-1}]})", false},
      {head + R"(,"ceilings":[{"cents":1.5}]})", false},
      {head + R"(,"inbox":{"origin":"https://a.b"}})", false},
      {head + R"(,"signature":{"key":"k"}})", false},
      {head + R"(,"agents":{"default":"x","on":[]}})", false},
      {R"({"format":"lanternwick-settings/1","exported_at":1.0})", false},
      {R"({"format":"lanternwick-settings/2","exported_at":1})", false},
      {R"({"format":" lanternwick-settings/1","exported_at":1})", false},
      {R"({"exported_at":1})", false},
      {head + "} x", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    auto read = read_settings_bundle(c.text);
    EXPECT_EQ(read.ok(), c.read) << c.text;
    if (!read.ok()) {
      EXPECT_EQ(read.message(), kNotSettingsFile);
    }
  }
}

TEST(SettingsBundle, OneMebibyteIsTheMostRead) {
  const std::string head = R"({"format":"lanternwick-settings/1","exported_at":1,"groups":[{"name":")";
  const std::string tail = R"(","pool":"p"}]})";
  std::string exact = head + std::string(kBundleLimit - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(exact.size(), kBundleLimit);
  EXPECT_TRUE(read_settings_bundle(exact).ok());
  exact.insert(head.size(), "n");
  EXPECT_EQ(read_settings_bundle(exact).message(), kNotSettingsFile);
}

TEST(SettingsBundle, NamedGroupsNarrowTheRest) {
  auto narrowed = bundle_groups(full_bundle(), {"p1", "p1"});
  ASSERT_TRUE(narrowed.ok());
  ASSERT_EQ(narrowed->groups.size(), 1u);
  EXPECT_EQ(narrowed->groups[0].pool, "p1");
  ASSERT_EQ(narrowed->organizations.size(), 2u);
  EXPECT_EQ(narrowed->organizations[1].name, "Beta");
  ASSERT_EQ(narrowed->policies.size(), 1u);
  EXPECT_EQ(narrowed->policies[0].pool, "p1");
  ASSERT_EQ(narrowed->ceilings.size(), 1u);
  EXPECT_EQ(narrowed->ceilings[0].group, "p1");
  EXPECT_FALSE(narrowed->inbox || narrowed->shell_hook);
  EXPECT_TRUE(narrowed->agents && narrowed->claude_model);

  EXPECT_EQ(bundle_groups(full_bundle(), {"p1", "nope"}).message(), kBundleGroupNotFound);
  EXPECT_EQ(bundle_groups(full_bundle(), {}).value().groups.size(), 2u);
}

TEST(SettingsBundle, SettingFilesThatCannotBeReadAreLeftOut) {
  testing::TempDir dir;
  Snapshot s;
  s.projects = {Project{.pool = "tok", .name = "Keys", .created_at = 1, .tokens = true}};
  RotationPolicy switched = default_rotation_policy(Provider::claude, "default");
  switched.last_switched_at = 42;
  s.policies = {switched};
  std::ofstream(dir.path() / "agents-settings.json") << "{";
  std::ofstream(dir.path() / "shell-hook") << "On\n";
  std::ofstream(dir.path() / "spend.json") << "[";
  Bundle unreadable = build_settings_bundle(dir.path(), s, 7);
  EXPECT_TRUE(serialize_settings_bundle(unreadable).starts_with(
      R"({"format":"lanternwick-settings/1","exported_at":7,"groups":[],"organizations":[],"agents":null,)"
      R"("policies":[{)"));
  EXPECT_EQ(unreadable.policies.at(0).last_switched_at, std::nullopt);
  EXPECT_FALSE(unreadable.shell_hook || unreadable.inbox);
  EXPECT_TRUE(unreadable.ceilings.empty());

  std::filesystem::remove(dir.path() / "agents-settings.json");
  std::filesystem::remove(dir.path() / "spend.json");
  std::ofstream(dir.path() / "shell-hook") << "off\n";
  ASSERT_TRUE(set_ceiling_command(dir.path(), s, ChainScope::machine(), 2.5, "window", 1).ok());
  Bundle read = build_settings_bundle(dir.path(), s, 7);
  ASSERT_TRUE(read.agents.has_value());
  EXPECT_EQ(read.shell_hook, "off");
  ASSERT_EQ(read.ceilings.size(), 1u);
  EXPECT_EQ(read.ceilings[0].group, std::nullopt);
  EXPECT_EQ(read.ceilings[0].cents, 250u);
}

}  // namespace
}  // namespace lanternwick
