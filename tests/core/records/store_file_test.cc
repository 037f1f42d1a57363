#include "core/records/store_file.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

constexpr const char* kEmptyStore =
    R"({"schema_version":2,"snapshot":{"policies":[],"accounts":[],"routes":{},"events":[]}})";

const std::string kCorrupt(kStoreCorruptMessage);
const std::string kTooLarge(kStoreTooLargeMessage);
const std::string kVersion(kStoreVersionMessage);

std::string file_with_snapshot(const std::string& entries, int version = 2) {
  return R"({"schema_version":)" + std::to_string(version) + R"(,"snapshot":{)" + entries + "}}";
}

const std::string kRequired = R"("accounts":[],"routes":{},"events":[])";

// A snapshot that uses every entry and every optional field of every record.
Snapshot full_snapshot() {
  Snapshot s;
  s.policies = {RotationPolicy{Provider::claude, "default", "managed", true, 90, 10, 1800, 300, 1700000000},
                RotationPolicy{Provider::codex, "team", "claude_cli", false, 80.5, 0, 0, 1, std::nullopt}};
  Account full{.id = "0b7c9a52-3f1e-4d2a-9c8b-1a2b3c4d5e6f",
               .label = "Work \"main\"",
               .provider = Provider::claude,
               .kind = AccountKind::oauth,
               .pool = "default",
               .enabled = true,
               .created_at = 1700000000,
               .identity = "acct-1",
               .usage = Usage{{{"five_hour", 32, 1700003600}, {"seven_day", 12.5, std::nullopt}},
                              32,
                              1700000100,
                              1700003600,
                              "claude_oauth"},
               .external_identity = ExternalIdentity{"acct-1", "org-1", "me@example.com"},
               .usage_health = UsageHealth{"failed", 1700000200, 1700000500}};
  Account bare{.id = "1b7c9a52-3f1e-4d2a-9c8b-1a2b3c4d5e6f",
               .label = "Key",
               .provider = Provider::codex,
               .kind = AccountKind::api_key,
               .pool = "machine_box",
               .enabled = false,
               .created_at = 1,
               .identity = std::nullopt,
               .usage = Usage{{}, 0, 1, std::nullopt, "provider"},
               .external_identity = ExternalIdentity{},
               .usage_health = std::nullopt};
  s.accounts = {full, bare};
  s.routes = {{"codex:team", bare.id}, {"claude:default", full.id}};
  s.events = {Event{5, "account_added", full.id, "success"}, Event{6, "delegation", std::nullopt, "granted"}};
  s.rules = {ProjectRule{"/w", Provider::claude, full.id, "managed", true, 3, 99},
             ProjectRule{"/x", Provider::codex, bare.id, "managed", false, 4, std::nullopt}};
  s.projects = {Project{"team", "Team", {"/w", "/v"}, 7, {"github.com/o"}, {"org"}, {full.id}, false, false},
                Project{"ppt", "Pay-per-token keys", {}, 8, {}, {"a", "b"}, {}, true, true},
                Project{"bare", "Bare", {"/b"}, 9, {}, {}, {}, false, false}};
  s.chains = {Chain{ChainScope::machine(), {Executor{"codex", std::nullopt, std::nullopt}}, 10},
              Chain{ChainScope::project("team"), {Executor{"claude-code", full.id, std::nullopt}}, 11},
              Chain{ChainScope::workflow("wf_0123456789abcdef"), {Executor{"hermes", std::nullopt, "p/e/K"}}, -1}};
  s.agent_keys = {AgentKey{"zai", "k1", 5, std::nullopt, std::nullopt}, AgentKey{"openrouter", "k2", 6, "team", "m/x"}};
  s.kimi_accounts = {
      KimiAccount{"q1", "Kimi", "global", 5, std::nullopt, std::nullopt, std::nullopt},
      KimiAccount{"q2", "Kimi 2", "mainland-cn", 6, "nick", "gold", KimiMoved{"u@h", "r", "/bin/l", "/d", 7}},
      KimiAccount{"q3", "Kimi 3", "global", 8, std::nullopt, std::nullopt,
                  KimiMoved{"called back", std::nullopt, std::nullopt, std::nullopt, 9}}};
  s.organizations = {Organization{"org", "Org", {"example.com"}, {"claude:o1"}, 3, "hub-1"},
                     Organization{"org2", "Org 2", {}, {}, 4, std::nullopt}};
  s.memberships = {{full.id, "org"}, {bare.id, "personal"}};
  s.also_organizations = {{full.id, {"org2"}}};
  s.isolated_organizations = {"org2"};
  s.subscriptions_only = {"team"};
  s.elsewhere = {{bare.id, -3}};
  s.locations = {{bare.id, "the laptop"}};
  s.assigned_to = {{full.id, "agent one"}};
  s.default_shared = {full.id};
  s.default_lent = {bare.id};
  s.machines = {Machine{"machine_box", "u@box", "id-1", {"box", "box.local"}, 12},
                Machine{"machine_two", "two", std::nullopt, {}, 13}};
  s.returns_to = {{bare.id, "team"}};
  s.domain_rule_retired = true;
  s.delegated = {{full.id, Delegation{"key=", "laptop", "team", 1, 2, 3, 4}},
                 {bare.id, Delegation{"key=", std::nullopt, "team", 1, 2, std::nullopt, std::nullopt}}};
  s.delegated_out = {{full.id, DelegatedOut{"r1", 720, "key=", "0011223344556677"}},
                     {bare.id, DelegatedOut{"r2", 4294967295u, "key=", std::nullopt}}};
  return s;
}

TEST(StoreFile, EmptyStoreIsOneCompactLine) {
  auto text = store_file_text(Snapshot{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kEmptyStore);
  auto back = read_store_file(*text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->schema_version, 2u);
  EXPECT_EQ(back->snapshot, Snapshot{});
}

TEST(StoreFile, FullSnapshotReadsBackAndWritesTheSameBytes) {
  const Snapshot snapshot = full_snapshot();
  auto text = store_file_text(snapshot);
  ASSERT_TRUE(text.ok());
  auto back = read_store_file(*text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->schema_version, 18u);
  EXPECT_EQ(back->snapshot, snapshot);
  auto again = store_file_text(back->snapshot);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
  // Entries come in declaration order.
  const char* order[] = {"\"policies\"", "\"accounts\"", "\"routes\"", "\"events\"", "\"rules\"",
                         "\"projects\"", "\"chains\"", "\"agent_keys\"", "\"kimi_accounts\"",
                         "\"organizations\"", "\"memberships\"", "\"also_organizations\"",
                         "\"isolated_organizations\"", "\"subscriptions_only\"", "\"elsewhere\"",
                         "\"locations\"", "\"assigned_to\"", "\"default_shared\"", "\"default_lent\"",
                         "\"machines\"", "\"returns_to\"", "\"domain_rule_retired\"", "\"delegated\"",
                         "\"delegated_out\""};
  size_t at = 0;
  for (const char* key : order) {
    size_t found = text->find(std::string(key) + ":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(StoreFile, ArrayFormsReadLikeObjects) {
  auto object = read_store_file(file_with_snapshot(R"("policies":[],)" + kRequired));
  auto arrays = read_store_file(R"([3,[[],[],{},[]]])");
  auto short_snapshot = read_store_file(R"([3,[[],[],{}]])");
  ASSERT_TRUE(object.ok());
  ASSERT_TRUE(arrays.ok()) << arrays.message();
  EXPECT_EQ(arrays->schema_version, 3u);
  EXPECT_EQ(arrays->snapshot, object->snapshot);
  EXPECT_EQ(short_snapshot.message(), kCorrupt);
  EXPECT_EQ(read_store_file(R"([3,[[],[],{},[]],1])").message(), kCorrupt);
  // All 24 values, then one too many.
  std::string all = "[[],[],{},[],[],[],[],[],[],[],{},{},[],[],{},{},{},[],[],[],{},false,{},{}";
  EXPECT_TRUE(read_store_file("[2," + all + "]]").ok());
  EXPECT_EQ(read_store_file("[2," + all + ",1]]").message(), kCorrupt);
}

TEST(StoreFile, EachFaultHasItsOwnMessage) {
  struct Case {
    const char* what;
    std::string text;
    const std::string& message;
  };
  const std::string account =
      R"({"id":"a","label":"L","provider":"claude","kind":"oauth","pool":"p","enabled":true,"created_at":1})";
  const Case cases[] = {
      {"version 0", file_with_snapshot(kRequired, 0), kVersion},
      {"version 19", file_with_snapshot(kRequired, 19), kVersion},
      {"version 19 and an unknown key", file_with_snapshot(kRequired + R"(,"extra":1)", 19), kCorrupt},
      {"negative version", file_with_snapshot(kRequired, -1), kCorrupt},
      {"fractional version", R"({"schema_version":2.5,"snapshot":{)" + kRequired + "}}", kCorrupt},
      {"version beyond 32 bits", R"({"schema_version":4294967296,"snapshot":{)" + kRequired + "}}", kCorrupt},
      {"repeated record key", file_with_snapshot(kRequired + R"(,"rules":[],"rules":[])"), kCorrupt},
      {"repeated top-level key", R"({"schema_version":2,"schema_version":2,"snapshot":{)" + kRequired + "}}",
       kCorrupt},
      {"unknown snapshot key", file_with_snapshot(kRequired + R"(,"notes":[])"), kCorrupt},
      {"unknown top-level key", R"({"schema_version":2,"snapshot":{)" + kRequired + R"(},"x":1})", kCorrupt},
      {"missing routes", file_with_snapshot(R"("accounts":[],"events":[])"), kCorrupt},
      {"missing snapshot", R"({"schema_version":2})", kCorrupt},
      {"wrong number kind", file_with_snapshot(R"("accounts":[)" + account.substr(0, account.size() - 2) +
                                               R"(1.0}],"routes":{},"events":[])"),
       kCorrupt},
      {"null list", file_with_snapshot(kRequired + R"(,"machines":null)"), kCorrupt},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kEmptyStore), kCorrupt},
      {"trailing text", std::string(kEmptyStore) + "x", kCorrupt},
      {"nesting too deep", file_with_snapshot(kRequired + R"(,"rules":)" + std::string(200, '[') +
                                              std::string(200, ']')),
       kCorrupt},
      {"not JSON", "{", kCorrupt},
      {"empty", "", kCorrupt},
  };
  for (const Case& c : cases) {
    auto r = read_store_file(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.message) << c.what;
  }
  auto good = read_store_file(file_with_snapshot(R"("accounts":[)" + account + R"(],"routes":{},"events":[])", 1));
  ASSERT_TRUE(good.ok()) << good.message();
  EXPECT_EQ(good->schema_version, 1u);
  EXPECT_TRUE(read_store_file(std::string(kEmptyStore) + " \n").ok());
}

TEST(StoreFile, SizeBoundCountsEveryByte) {
  // Pad with whitespace after the value so the text stays valid at any length.
  std::string at_limit = kEmptyStore;
  at_limit.append(kStoreFileMaxBytes - at_limit.size(), ' ');
  EXPECT_TRUE(read_store_file(at_limit).ok());
  EXPECT_EQ(read_store_file(at_limit + " ").message(), kTooLarge);

  Snapshot big;
  big.default_shared.assign(kStoreFileMaxBytes / 8, "abcdef");  // about 9 bytes each once written
  EXPECT_EQ(store_file_text(big).message(), kTooLarge);
}

TEST(StoreFile, MapsKeepTheLaterValueAndListsKeepDuplicates) {
  auto r = read_store_file(file_with_snapshot(
      kRequired + R"(,"memberships":{"a":"x","a":"y"},"default_lent":["a","a"])"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->snapshot.memberships.at("a"), "y");
  EXPECT_EQ(r->snapshot.default_lent.size(), 2u);
}

TEST(StoreFile, SchemaVersionFollowsTheNewestFeatureInUse) {
  struct Case {
    const char* what;
    void (*change)(Snapshot&);
    uint32_t version;
  };
  const Case cases[] = {
      {"nothing", [](Snapshot&) {}, 2},
      {"rules", [](Snapshot& s) { s.rules.push_back({}); }, 3},
      {"project event", [](Snapshot& s) { s.events.push_back({1, "project", {}, "created"}); }, 4},
      {"project", [](Snapshot& s) { s.projects.push_back({}); }, 4},
      {"sources", [](Snapshot& s) { s.projects.emplace_back().sources = {"h/o"}; }, 5},
      {"one organization", [](Snapshot& s) { s.projects.emplace_back().organizations = {"o"}; }, 6},
      {"service id", [](Snapshot& s) { s.organizations.emplace_back().kestrelmoor_id = "k"; }, 7},
      {"elsewhere", [](Snapshot& s) { s.elsewhere["a"] = 1; }, 8},
      {"two organizations", [](Snapshot& s) { s.projects.emplace_back().organizations = {"o", "p"}; }, 9},
      {"shared accounts", [](Snapshot& s) { s.projects.emplace_back().shared_accounts = {"a"}; }, 9},
      {"also organizations", [](Snapshot& s) { s.also_organizations["a"] = {}; }, 9},
      {"locations", [](Snapshot& s) { s.locations["a"] = "x"; }, 10},
      {"domain rule retired", [](Snapshot& s) { s.domain_rule_retired = true; }, 11},
      {"assigned", [](Snapshot& s) { s.assigned_to["a"] = "x"; }, 12},
      {"default lent", [](Snapshot& s) { s.default_lent.push_back("a"); }, 13},
      {"machine event", [](Snapshot& s) { s.events.push_back({1, "machine", {}, "joined"}); }, 14},
      {"returns to", [](Snapshot& s) { s.returns_to["a"] = "p"; }, 14},
      {"switched-off project", [](Snapshot& s) { s.projects.emplace_back().off = true; }, 15},
      {"delegation event", [](Snapshot& s) { s.events.push_back({1, "delegation", {}, "granted"}); }, 16},
      {"delegated out", [](Snapshot& s) { s.delegated_out["a"] = {}; }, 16},
      {"isolated", [](Snapshot& s) { s.isolated_organizations.push_back("o"); }, 17},
      {"subscriptions only", [](Snapshot& s) { s.subscriptions_only.push_back("p"); }, 18},
  };
  for (const Case& c : cases) {
    Snapshot s;
    c.change(s);
    EXPECT_EQ(store_schema_version(s), c.version) << c.what;
  }

  Snapshot only_subscriptions;
  only_subscriptions.subscriptions_only = {"team"};
  EXPECT_EQ(*store_file_text(only_subscriptions),
            R"({"schema_version":18,"snapshot":{"policies":[],"accounts":[],"routes":{},"events":[],)"
            R"("subscriptions_only":["team"]}})");
  Snapshot retired;
  retired.domain_rule_retired = true;
  retired.returns_to = {{"a", "p"}};
  retired.delegated = {{"a", Delegation{"k", std::nullopt, "p", 1, 2, std::nullopt, std::nullopt}}};
  EXPECT_EQ(*store_file_text(retired),
            R"({"schema_version":16,"snapshot":{"policies":[],"accounts":[],"routes":{},"events":[],)"
            R"("returns_to":{"a":"p"},"domain_rule_retired":true,)"
            R"("delegated":{"a":{"sender_key":"k","pool":"p","granted_at":1,"lease_until":2}}}})");
}

}  // namespace
}  // namespace lanternwick
