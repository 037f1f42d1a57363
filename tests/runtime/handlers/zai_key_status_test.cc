#include "runtime/handlers/zai_key_status.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/accounts/agent_keys.h"
#include "core/agents/zai_quota.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kQuotaPath[] = "/api/monitor/usage/quota/limit";
constexpr char kProbePath[] = "/api/coding/paas/v4/chat/completions";
constexpr char kKey[] = "0123456789abcdef.zai-test-key";
constexpr char kQuotaWithCredit[] =
    R"({"success":true,"data":{"level":"pro","limits":[{"type":"TOKENS_LIMIT","unit":3,"number":5,"percentage":20},)"
    R"({"type":"TOKENS_LIMIT","unit":6,"number":1,"percentage":55}]}})";

class ZaiKeyStatusTest : public testing::StoreTest {
 protected:
  ZaiKeyStatusTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    open();
    key_ = save_agent_key(*store_, "zai", std::nullopt, kKey, std::nullopt).value();
  }

  ZaiServices services() {
    return ZaiServices{HttpClient::create().value(), fake_->base_url(), probes_.get(), &clock_};
  }

  json::Value status(bool credit = true) {
    auto answer = runtime_->block_on(zai_key_status(store_, key_, credit, services()));
    EXPECT_TRUE(answer.ok()) << answer.message();
    return answer.ok() ? *answer : json::Value();
  }

  size_t sent(const std::string& path) const {
    size_t n = 0;
    for (const auto& request : fake_->requests()) n += request.target == path;
    return n;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::unique_ptr<ZaiProbeCache> probes_ = std::make_unique<ZaiProbeCache>();
  AgentKey key_;
};

TEST_F(ZaiKeyStatusTest, AKeyWithCreditShowsItsWindowsAndTheProbeIsKeptTenMinutes) {
  fake_->set_fallback("GET", kQuotaPath, FakeAnswer::json(200, kQuotaWithCredit));
  fake_->set_fallback("POST", kProbePath, FakeAnswer::json(200, R"({"choices":[]})"));
  json::Value first = status();
  const json::Value& quota = *first.find("quota");
  ASSERT_TRUE(quota.is_object()) << json::write_value(first);
  EXPECT_EQ(json::write_value(*quota.find("windows")->items()[0].find("name")), R"("5h")");
  EXPECT_EQ(json::write_value(*quota.find("windows")->items()[1].find("name")), R"("weekly")");
  EXPECT_EQ(json::write_value(*quota.find("room_percent")), "45.0");
  EXPECT_TRUE(first.find("quota_error")->is_null());
  EXPECT_TRUE(first.find("credit")->is_null());
  // The key goes only into the authorization of each request.
  for (const auto& request : fake_->requests()) {
    EXPECT_EQ(request.headers.first("authorization").value_or(""), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.body.find(kKey), std::string::npos);
  }

  clock_.advance(std::chrono::seconds(599));
  status();
  EXPECT_EQ(sent(kQuotaPath), 2u);
  EXPECT_EQ(sent(kProbePath), 1u);
  clock_.advance(std::chrono::seconds(1));
  status();
  EXPECT_EQ(sent(kProbePath), 2u);
}

TEST_F(ZaiKeyStatusTest, AProbeRefusalStandsInTheQuotasPlaceAndIsKept) {
  fake_->set_fallback("GET", kQuotaPath, FakeAnswer::json(200, kQuotaWithCredit));
  fake_->enqueue("POST", kProbePath, FakeAnswer::json(429, R"({"error":{"code":"1113","message":"no plan"}})"));
  fake_->set_fallback("POST", kProbePath, FakeAnswer::json(200, "{}"));
  for (int i = 0; i < 2; ++i) {
    json::Value answer = status();
    EXPECT_TRUE(answer.find("quota")->is_null());
    EXPECT_EQ(answer.find("quota_error")->as_string(), zai_message::kNoCodingPlan);
  }
  EXPECT_EQ(sent(kQuotaPath), 2u);
  EXPECT_EQ(sent(kProbePath), 1u);
}

TEST_F(ZaiKeyStatusTest, AProbeAnswerWhoseBodyCannotBeReadIsKeptAsNothingWrong) {
  fake_->set_fallback("GET", kQuotaPath, FakeAnswer::json(200, kQuotaWithCredit));
  fake_->set_fallback("POST", kProbePath, FakeAnswer::json(429, std::string((size_t{1} << 20) + 1, ' ')));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(status().find("quota")->is_object());
  EXPECT_EQ(sent(kProbePath), 1u);
}

TEST_F(ZaiKeyStatusTest, EveryAnswerOfZaiEndsInItsMessage) {
  struct Case {
    int quota_status;
    std::string quota_body;
    int probe_status;
    std::string probe_body;
    std::string expected_error;  // empty: the quota shows
  };
  const std::string refused(zai_message::kRefused), no_answer(zai_message::kNoAnswer),
      no_quota(zai_message::kNoQuota), no_plan(zai_message::kNoCodingPlan);
  // A body too long to be read: the status still counts.
  const std::string unreadable((size_t{1} << 20) + 1, ' ');
  const std::vector<Case> cases = {
      {401, "{}", 200, "{}", refused},
      {401, unreadable, 200, "{}", refused},
      {200, unreadable, 200, "{}", no_answer},
      {200, kQuotaWithCredit, 403, unreadable, refused},
      {200, kQuotaWithCredit, 429, unreadable, ""},
      {403, "{}", 200, "{}", refused},
      {500, "{}", 200, "{}", no_answer},
      {200, "not json", 200, "{}", no_quota},
      {200, R"({"success":false})", 200, "{}", refused},
      {200, kQuotaWithCredit, 401, "{}", refused},
      {200, kQuotaWithCredit, 403, "{}", refused},
      {200, kQuotaWithCredit, 429, R"({"error":{"code":1113}})", no_plan},
      {200, kQuotaWithCredit, 429, R"({"error":{"code":"1302"}})", ""},
      {200, kQuotaWithCredit, 429, "busy", ""},
      {200, kQuotaWithCredit, 500, "{}", ""},
  };
  for (const Case& c : cases) {
    probes_ = std::make_unique<ZaiProbeCache>();
    fake_->set_fallback("GET", kQuotaPath, FakeAnswer::json(c.quota_status, c.quota_body));
    fake_->set_fallback("POST", kProbePath, FakeAnswer::json(c.probe_status, c.probe_body));
    json::Value answer = status();
    const std::string context = std::to_string(c.quota_status) + " " + std::to_string(c.probe_status);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(answer.find("quota")->is_object()) << context;
      EXPECT_TRUE(answer.find("quota_error")->is_null()) << context;
    } else {
      EXPECT_TRUE(answer.find("quota")->is_null()) << context;
      EXPECT_EQ(answer.find("quota_error")->as_string(), c.expected_error) << context;
    }
  }
}

TEST_F(ZaiKeyStatusTest, NoCreditAsksNothingAndAnUnreadableSecretFails) {
  json::Value answer = status(false);
  EXPECT_TRUE(answer.find("saved")->as_bool());
  EXPECT_TRUE(answer.find("quota")->is_null());
  EXPECT_TRUE(answer.find("quota_error")->is_null());
  EXPECT_TRUE(fake_->requests().empty());

  vault_->fail_reads = true;
  auto failed = runtime_->block_on(zai_key_status(store_, key_, true, services()));
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(fake_->requests().empty());
}

TEST(ZaiBase, OnlyALocalPlainAddressOverridesZaisAddress) {
  auto with = [](std::optional<std::string> value) {
    return zai_base([value](const std::string& name) {
      return name == "LANTERNWICK_ZAI_BASE" ? value : std::nullopt;
    });
  };
  EXPECT_EQ(with("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(with("http://127.0.0.2:8080"), kDefaultZaiBase);
  EXPECT_EQ(with("http://u@127.0.0.1:8080"), kDefaultZaiBase);
  EXPECT_EQ(with("http://127.0.0.1:8080/@x"), kDefaultZaiBase);
  EXPECT_EQ(with("https://127.0.0.1:8443"), kDefaultZaiBase);
  EXPECT_EQ(with("http://127.0.0.1:8080/\xff"), kDefaultZaiBase);
  EXPECT_EQ(with(std::nullopt), kDefaultZaiBase);
}

}  // namespace
}  // namespace lanternwick
