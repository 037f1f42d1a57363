// The agent-key operations against a real store, a real "spend.json" and a loopback stand-in for
// OpenRouter's GET /key.
#include "runtime/handlers/agent_key_handlers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/limits/agent_key_guard.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/agent_keys.h"
#include "core/credentials/digest_names.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/released_folders.h"
#include "core/limits/spend_file.h"
#include "proxy/proxy_record.h"
#include "runtime/handlers/openrouter_credit.h"
#include "runtime/operations/operation_variants.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kMachineKey[] = "sk-or-v1-machine-key";
constexpr char kTeamKey[] = "sk-or-v1-team-key";

std::string text(const json::Value& value) { return json::write_value(value); }

// The refusal's message, so that a change that went through fails the comparison cleanly.
template <class R>
std::string refused(const R& result) {
  return result.ok() ? "(not refused)" : result.message();
}

class AgentKeyOperations : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  Project tokens = testing::group("paid", "/paid");
                  tokens.tokens = true;
                  s.projects = {testing::group("team", "/srv/team"), tokens};
                }).ok());
  }
  void write_spend(const std::string& content) { dir_.write(kSpendFile, content); }
  Result<json::Value> set(const std::optional<std::string>& pool, const std::string& key,
                          op::Requester by = op::Requester::cli) {
    op::AgentKeySet request;
    request.service = "openrouter";
    request.key = key;
    request.pool = pool;
    request.by = by;
    return agent_key_set_answer(*store_, dir_.path(), request);
  }
  Result<json::Value> remove(const std::optional<std::string>& pool, op::Requester by = op::Requester::cli) {
    op::AgentKeyRemove request;
    request.service = "openrouter";
    request.pool = pool;
    request.by = by;
    return agent_key_remove_answer(*store_, dir_.path(), request);
  }
  Result<json::Value> value(std::optional<op::KeySlot> slot, std::string service = "openrouter") {
    op::AgentKeyValue request;
    request.service = std::move(service);
    request.slot = std::move(slot);
    return agent_key_value_answer(*store_, request);
  }
  std::string saved_machine_key() { return read_agent_key_in_slot(*store_, "openrouter", std::nullopt).value(); }
};

TEST_F(AgentKeyOperations, KeysListWithoutSecretOrPayPerTokenGroup) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  ASSERT_TRUE(set("team", kTeamKey).ok());
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", "paid", "sk-or-v1-paid", std::nullopt).ok());
  const std::string listed = text(agent_keys_answer(*store_, "openrouter").value());
  EXPECT_EQ(listed,
            R"({"keys":[{"model":null,"pool":null,"project":null,"saved_at":1700000000},)"
            R"({"model":null,"pool":"team","project":"Group team","saved_at":1700000000},)"
            R"({"model":null,"pool":"paid","project":"Group paid","saved_at":1700000000}],)"
            R"("projects":[{"name":"Group team","own":true,"pool":"team"}],"service":"openrouter"})");
  for (const AgentKey& k : current().agent_keys) EXPECT_EQ(listed.find(k.id), std::string::npos);
  EXPECT_EQ(listed.find("sk-or"), std::string::npos);
}

TEST_F(AgentKeyOperations, SetAnswersTheRecordWithoutItsSecret) {
  const json::Value saved = set("team", std::string("  ") + kTeamKey + "\n").value();
  EXPECT_EQ(text(saved), R"({"model":null,"pool":"team","saved_at":1700000000,"service":"openrouter"})");
  EXPECT_EQ(text(value(op::KeySlot{"team"}).value()), std::string(R"({"key":")") + kTeamKey + R"("})");
}

TEST_F(AgentKeyOperations, ValueBySlotTakesExactlyThatSlot) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  ASSERT_TRUE(set("team", kTeamKey).ok());
  op::AgentKeyValue folder;
  folder.service = "openrouter";
  folder.folder = "/srv/team";
  EXPECT_EQ(agent_key_value_answer(*store_, folder)->find("key")->as_string(), kTeamKey);
  EXPECT_EQ(value(op::KeySlot{})->find("key")->as_string(), kMachineKey);
  EXPECT_EQ(value(op::KeySlot{"team"})->find("key")->as_string(), kTeamKey);
  ASSERT_TRUE(remove(std::nullopt).ok());
  // No fallback to another slot, and the missing key is worded for its service.
  EXPECT_EQ(refused(value(op::KeySlot{})),
            "No OpenRouter key is saved. Add one on the API keys page, or run lanternwick agents openrouter set.");
  EXPECT_EQ(refused(value(std::nullopt, "zai")), "No Z.ai key is saved. Run lanternwick agents zai set.");
}

TEST_F(AgentKeyOperations, CeilingsGuardChangesFromTheTool) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  ASSERT_TRUE(set("team", kTeamKey).ok());
  write_spend(R"({"version":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})");
  EXPECT_EQ(refused(set(std::nullopt, "sk-or-v1-other")), kCeilingCountsKey);
  EXPECT_EQ(refused(remove(std::nullopt, op::Requester::mcp)), kCeilingCountsKey);
  EXPECT_EQ(saved_machine_key(), kMachineKey);
  // A group key is counted by a machine ceiling too; a group without a key takes its first one.
  EXPECT_EQ(refused(remove("team")), kCeilingCountsKey);
  ASSERT_TRUE(change([](Snapshot& s) { s.projects.push_back(testing::group("fresh", "/srv/fresh")); }).ok());
  EXPECT_TRUE(set("fresh", "sk-or-v1-fresh").ok());
  // The window may replace and remove what the tool may not.
  EXPECT_TRUE(set(std::nullopt, "sk-or-v1-window", op::Requester::window).ok());
  EXPECT_EQ(text(remove(std::nullopt, op::Requester::window).value()), R"({"removed":true})");
}

TEST_F(AgentKeyOperations, GroupAndTaskCeilingsCountOnlyTheirKey) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  ASSERT_TRUE(set("team", kTeamKey).ok());
  write_spend(R"({"version":1,"ceilings":[{"scope":{"kind":"project","pool":"team"},"cents":500,"set_at":1},)"
              R"({"scope":{"kind":"workflow","id":"wf_0123456789abcdef"},"cents":500,"set_at":1}],)"
              R"("baselines":[{"workflow":"wf_0123456789abcdef","key":"machine","at":1}]})");
  ASSERT_TRUE(load_spend_file(dir_.path()).ok()) << load_spend_file(dir_.path()).message();
  EXPECT_EQ(refused(remove("team")), kGroupCeilingGuardsKey);
  EXPECT_EQ(refused(remove(std::nullopt)), kCeilingCountsKey);
  write_spend(R"({"version":1,"ceilings":[{"scope":{"kind":"workflow","id":"wf_0123456789abcdef"},"cents":500,)"
              R"("set_at":1}],"baselines":[{"workflow":"wf_0123456789abcdef","key":"team","at":1}]})");
  EXPECT_EQ(text(remove(std::nullopt).value()), R"({"removed":true})");
  // Z.ai keys are never counted by ceilings.
  write_spend(R"({"version":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})");
  ASSERT_TRUE(save_agent_key(*store_, "zai", std::nullopt, "zai-key-0123456789.abcdef", std::nullopt).ok());
  op::AgentKeyRemove zai;
  zai.service = "zai";
  EXPECT_EQ(text(agent_key_remove_answer(*store_, dir_.path(), zai).value()), R"({"removed":true})");
}

TEST_F(AgentKeyOperations, UnreadableSpendFileChangesNothing) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  write_spend("{not json");
  EXPECT_EQ(refused(set(std::nullopt, "sk-or-v1-other")), kSpendFileUnreadable);
  EXPECT_EQ(refused(remove(std::nullopt)), kSpendFileUnreadable);
  EXPECT_EQ(saved_machine_key(), kMachineKey);
  // Nothing saved in the slot: nothing to protect, and the file is not read.
  EXPECT_EQ(text(remove("team").value()), R"({"removed":false})");
}

TEST_F(AgentKeyOperations, AgentsKeyIsTheDigestOfTheProxyToken) {
  EXPECT_EQ(refused(agent_key_answer(nullptr, *store_, dir_.path(), std::nullopt)), kNoProxyToken);
  const std::string token(64, 'a');
  ASSERT_TRUE(write_proxy_record(dir_.path(), ProxyRecord{4242, token}).ok());
  EXPECT_EQ(text(agent_key_answer(nullptr, *store_, dir_.path(), std::nullopt).value()),
            R"({"key":")" + agents_digest_name(token) + R"("})");
}

// A group's key is the capability its first routed folder's Claude Code settings carry, the one
// the proxy admits for that group, else that of its first folder on Codex's route; a group whose
// folders route nowhere has none.
TEST_F(AgentKeyOperations, GroupKeyIsTheCapabilityOfItsFoldersRoute) {
  const std::string token(64, 'b');
  ASSERT_TRUE(write_proxy_record(dir_.path(), ProxyRecord{4242, token}).ok());
  const std::string folder = (dir_.path() / "work").string();
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {testing::group("work", folder)}; }).ok());
  const auto key = [&](const std::string& pool) { return agent_key_answer(nullptr, *store_, dir_.path(), pool); };
  EXPECT_EQ(refused(key("work")),
            "No folder of the group work routes Claude Code or Codex to it yet: add a folder to the group and an "
            "account of theirs it can use, then ask again.");
  EXPECT_EQ(refused(key("elsewhere")),
            "No group has the id elsewhere here. Run lanternwick project list to see the groups, or name default.");

  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts = {testing::account(1, "work")}; }).ok());
  const std::string capability = folder_capability(token, "work", read_pool_salts(dir_.path()), folder);
  const auto tables = folder_capability_table(scan_folder_route(current()), token, read_pool_salts(dir_.path()));
  ASSERT_EQ(tables.at("work"), std::vector<std::string>{capability});
  EXPECT_EQ(text(key("work").value()), R"({"key":")" + capability + R"("})");

  // A group of Codex accounts only: its folder's capability on Codex's route, which the proxy's
  // table then holds for the group too.
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts = {testing::account(2, "work", Provider::codex)}; }).ok());
  EXPECT_TRUE(scan_folder_route(current()).empty());
  EXPECT_EQ(text(key("work").value()), R"({"key":")" + capability + R"("})");
}

// The key's status with its credit, from a stand-in for OpenRouter.
class AgentKeyStatus : public AgentKeyOperations {
 protected:
  void SetUp() override {
    AgentKeyOperations::SetUp();
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    ::setenv("LANTERNWICK_OPENROUTER_BASE", (fake_->base_url() + "/api/v1").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LANTERNWICK_OPENROUTER_BASE"); }
  json::Value status(bool credit, std::optional<std::string> pool = std::nullopt) {
    op::AgentKeyStatus request;
    request.service = "openrouter";
    request.pool = std::move(pool);
    request.credit = credit;
    return runtime_->block_on(agent_key_status_answer(store_, request, TaskContext{})).value();
  }
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(AgentKeyStatus, CreditFromOpenRouter) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  fake_->enqueue("GET", "/api/v1/key",
                 FakeAnswer::json(200, R"({"data":{"label":"a\tb","limit":10,"limit_remaining":null,"usage":1.5}})"));
  EXPECT_EQ(text(status(true)),
            R"({"credit":{"is_free_tier":null,"label":"ab","limit":10.0,"limit_remaining":null,"limit_reset":null,)"
            R"("usage":1.5,"usage_daily":null},"credit_error":null,"model":null,"pool":null,"quota":null,)"
            R"("quota_error":null,"saved":true,"saved_at":1700000000,"service":"openrouter"})");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].headers.first("authorization"), std::string("Bearer ") + kMachineKey);

  fake_->enqueue("GET", "/api/v1/key", FakeAnswer::json(403, "{}"));
  EXPECT_EQ(status(true).find("credit_error")->as_string(),
            "OpenRouter refused this key. Check it on openrouter.ai/settings/keys, then save it again.");
  // Without `credit`, or without a key, nobody is asked.
  EXPECT_EQ(text(*status(false).find("credit")), "null");
  EXPECT_EQ(text(status(true, "team")),
            R"({"credit":null,"credit_error":null,"model":null,"pool":"team","saved":false,"saved_at":null,)"
            R"("service":"openrouter"})");
  EXPECT_EQ(fake_->requests().size(), 2u);
}

TEST_F(AgentKeyStatus, AKeyWhoseSecretCannotBeReadFailsTheStatus) {
  ASSERT_TRUE(set(std::nullopt, kMachineKey).ok());
  auto key = find_agent_key(*store_, "openrouter", std::nullopt);
  ASSERT_TRUE(key.ok() && key->has_value());
  ASSERT_TRUE(delete_credential_item(store_->credentials(), (*key)->id).ok());
  op::AgentKeyStatus request;
  request.service = "openrouter";
  request.credit = true;
  EXPECT_FALSE(runtime_->block_on(agent_key_status_answer(store_, request, TaskContext{})).ok());
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(AgentKeyStatus, KeyNumbersForTheFallback) {
  EXPECT_EQ(runtime_->block_on(openrouter_key_numbers(store_, std::nullopt, TaskContext{})), std::nullopt);
  ASSERT_TRUE(set("team", kTeamKey).ok());
  fake_->enqueue("GET", "/api/v1/key", FakeAnswer::json(200, R"({"data":{"usage":2,"usage_daily":0.25}})"));
  auto numbers = runtime_->block_on(openrouter_key_numbers(store_, "team", TaskContext{}));
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->limit_remaining, std::nullopt);
  EXPECT_EQ(numbers->usage, 2.0);
  EXPECT_EQ(numbers->usage_daily, 0.25);
  fake_->enqueue("GET", "/api/v1/key", FakeAnswer::json(500, "{}"));
  EXPECT_EQ(runtime_->block_on(openrouter_key_numbers(store_, "team", TaskContext{})), std::nullopt);
}

// OpenRouter is pointed elsewhere only at a plain-HTTP stand-in on the loopback address.
TEST(OpenRouterBalance, TheBaseIsOverriddenOnlyByAPlainLoopbackAddress) {
  const struct {
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api/v1"},
      {"http://127.0.0.1:", "http://127.0.0.1:"},
      {std::nullopt, std::string(kDefaultOpenRouterApiBase)},
      {"http://localhost:8080/api/v1", std::string(kDefaultOpenRouterApiBase)},
      {"https://127.0.0.1:8443/api/v1", std::string(kDefaultOpenRouterApiBase)},
      {"http://127.0.0.1:8080@openrouter.example/api/v1", std::string(kDefaultOpenRouterApiBase)},
      {"http://127.0.0.1:8080/api/v1\xff", std::string(kDefaultOpenRouterApiBase)},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](const std::string& name) {
      return name == "LANTERNWICK_OPENROUTER_BASE" ? c.value : std::nullopt;
    };
    EXPECT_EQ(openrouter_base(env), c.base) << c.value.value_or("(unset)");
  }
}

TEST(OpenRouterBalance, AnswersAndTheirOutcome) {
  struct Case {
    int status;
    std::string body, expected;
  };
  const std::string nulls = R"({"is_free_tier":null,"label":null,"limit":null,"limit_remaining":null,)"
                            R"("limit_reset":null,"usage":null,"usage_daily":null})";
  const Case cases[] = {
      {200, R"({"data":5})", nulls},
      {200, R"({"data":{"is_free_tier":true,"limit_reset":"monthly","usage_daily":25,"extra":1}})",
       R"({"is_free_tier":true,"label":null,"limit":null,"limit_remaining":null,"limit_reset":"monthly",)"
       R"("usage":null,"usage_daily":25.0})"},
      {200, R"({"data":{"label":")" + std::string(100, 'x') + R"(\u0085y"}})",
       R"({"is_free_tier":null,"label":")" + std::string(80, 'x') +
           R"(","limit":null,"limit_remaining":null,"limit_reset":null,"usage":null,"usage_daily":null})"},
      {200, "{}", kOpenRouterSilent},
      {200, "[]", kOpenRouterSilent},
      {200, "not json", kOpenRouterSilent},
      {401, "{}", kOpenRouterRefused},
      {403, "{}", kOpenRouterRefused},
      {402, R"({"data":{}})", kOpenRouterSilent},
      {500, R"({"data":{}})", kOpenRouterSilent},
  };
  for (const Case& c : cases) {
    Result<json::Value> balance = openrouter_balance_object(c.status, c.body);
    EXPECT_EQ(balance.ok() ? text(*balance) : balance.message(), c.expected) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace lanternwick
