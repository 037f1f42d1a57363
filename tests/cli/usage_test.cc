// `lanternwick op usage` against a running `serve` whose provider endpoints point at a loopback
// stand-in: the requests, the holds files and what the service keeps answering meanwhile.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::kClaudeSignIn;

constexpr char kCodexSignIn[] =
    R"({"tokens":{"access_token":"codex-test","account_id":"acct-9","expires_at":4102444800,"id_token":"i","refresh_token":"r"}})";
constexpr char kClaudePath[] = "/api/oauth/usage";
constexpr char kCodexPath[] = "/backend-api/wham/usage";
constexpr char kClaudeUsage[] = R"({"five_hour":{"utilization":25,"resets_at":4102444800}})";
constexpr char kCodexUsage[] = R"({"rate_limit":{"primary_window":{"used_percent":7,"reset_after_seconds":60}}})";

class Usage : public testing::Tool {
 protected:
  Usage() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CHATGPT_BASE"] = fake_->base_url();
  }

  std::string add(const std::string& provider, const std::string& label, const std::string& secret) {
    const std::string op = R"({"operation":"add","label":")" + label + R"(","provider":")" + provider +
                           R"(","kind":"oauth","pool":"default","secret":)" +
                           json::write_value(json::Value::string(secret)) + "}";
    auto added = answer(tool({"op", "-"}, op));
    return added.is_object() && added.find("id") ? added.find("id")->as_string() : std::string();
  }
  testing::ChildResult usage(const std::string& id) {
    return tool({"op", R"({"operation":"usage","id":")" + id + R"("})"});
  }
  // The account's usage health in `snapshot`.
  json::Value health(const std::string& id) {
    auto snapshot = answer(tool({"op", R"(["snapshot"])"}));
    const json::Value* accounts = snapshot.is_object() ? snapshot.find("accounts") : nullptr;
    if (!accounts || !accounts->is_array()) return {};
    for (const auto& account : accounts->items()) {
      if (account.find("id") && account.find("id")->as_string() == id) {
        const json::Value* h = account.find("usage_health");
        return h ? *h : json::Value();
      }
    }
    return {};
  }
  std::string read(const std::string& name) { return testing::TempDir::read(std::filesystem::path(data()) / name); }
  void stop(std::unique_ptr<testing::ChildProcess>& owner) {
    owner->signal(SIGTERM);
    owner->wait();
  }

  // The usage requests the stand-in received (a Claude account's identity is looked up at the
  // profile endpoint before its first check; those look-ups are left out).
  std::vector<testing::ReceivedRequest> usage_requests() {
    std::vector<testing::ReceivedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.target != "/api/oauth/profile") out.push_back(std::move(r));
    }
    return out;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(Usage, ChecksBothProvidersThenHoldsAfterARateLimitAcrossARestart) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  const std::string claude = add("claude", "Work", kClaudeSignIn);
  const std::string codex = add("codex", "Code", kCodexSignIn);
  ASSERT_FALSE(claude.empty());
  ASSERT_FALSE(codex.empty());

  fake_->enqueue("GET", kClaudePath, FakeAnswer::json(200, kClaudeUsage));
  fake_->enqueue("GET", kCodexPath, FakeAnswer::json(200, kCodexUsage));
  auto first = answer(usage(claude));
  ASSERT_TRUE(first.is_object());
  EXPECT_TRUE(answer(usage(codex)).is_object());
  auto requests = usage_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kClaudePath);
  EXPECT_EQ(requests[0].headers.first("authorization"), "Bearer sk-ant-oat01-test");
  EXPECT_EQ(requests[0].headers.first("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(requests[1].target, kCodexPath);
  EXPECT_EQ(requests[1].headers.first("authorization"), "Bearer codex-test");
  EXPECT_EQ(requests[1].headers.first("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(json::write_value(*health(claude).find("status")), R"("ok")");

  // A 401 marks the Codex account failed for 180 seconds.
  fake_->enqueue("GET", kCodexPath, FakeAnswer::json(401, "{}"));
  EXPECT_NE(usage(codex).err.find("Provider rejected the credential. Sign in again."), std::string::npos);
  json::Value failed = health(codex);
  ASSERT_TRUE(failed.is_object());
  int64_t checked = 0, next = 0;
  ASSERT_TRUE(failed.find("checked_at")->get_i64(checked) && failed.find("next_check_at")->get_i64(next));
  EXPECT_EQ(json::write_value(*failed.find("status")), R"("failed")");
  EXPECT_EQ(next, checked + 180);

  FakeAnswer limited = FakeAnswer::json(429, "{}");
  limited.headers.add("retry-after", "120");
  fake_->enqueue("GET", kClaudePath, limited);
  const std::string rate_limited = "Usage checks are rate limited by the provider. Lanternwick waits before the next one.";
  EXPECT_NE(usage(claude).err.find(rate_limited), std::string::npos);
  EXPECT_NE(read("usage-holds.json").find(claude), std::string::npos);
  EXPECT_NE(read("usage-provider-holds.json").find(R"("strikes":1)"), std::string::npos);
  EXPECT_NE(usage(claude).err.find(rate_limited), std::string::npos);
  EXPECT_EQ(usage_requests().size(), 4u);

  stop(owner);
  EXPECT_NE(log().find(R"("outcome":"drained")"), std::string::npos);
  EXPECT_EQ(log().find("sk-ant-oat01-test"), std::string::npos);
  owner = serve();
  EXPECT_NE(usage(claude).err.find(rate_limited), std::string::npos);
  EXPECT_EQ(usage_requests().size(), 4u);
  stop(owner);
  EXPECT_EQ(usage_requests().size(), 4u);  // nothing after the stop
}

TEST_F(Usage, TwoChecksAtOnceShareOneRequestAndStatusAnswersMeanwhile) {
#ifndef LANTERNWICK_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's word from a check that waits for another";
#else
  extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  // The monitor passes every second but checks nothing on its own: only the two calls ask.
  ASSERT_EQ(tool({"op", R"({"operation":"usage_mode","mode":"on-demand"})"}).exit_code, 0);
  const std::string claude = add("claude", "Work", kClaudeSignIn);
  // A check shares another's answer only while the store is unchanged: the pass's rotation onto the
  // new account, which changes it, comes first.
  while (log().find(R"("event":"rotation","outcome":"switched")") == std::string::npos && !owner->wait(0ms).has_value()) {
    std::this_thread::sleep_for(5ms);
  }
  FakeAnswer held = FakeAnswer::json(200, kClaudeUsage);
  held.hold = std::make_shared<AsyncGate>();
  fake_->enqueue("GET", kClaudePath, held);

  auto one = std::async(std::launch::async, [&] { return usage(claude); });
  auto two = std::async(std::launch::async, [&] { return usage(claude); });
  const auto ended = [&] {
    return one.wait_for(0ms) == std::future_status::ready || two.wait_for(0ms) == std::future_status::ready ||
           owner->wait(0ms).has_value();
  };
  // One call's request is at the provider, which holds its answer back until told; status answers
  // meanwhile, and the other call comes to wait for that check.
  while (usage_requests().empty() && !ended()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tool({"op", R"({"operation":"status"})"}).exit_code, 0);
  while (log().find("test_usage_check_waiting") == std::string::npos && !ended()) std::this_thread::sleep_for(5ms);
  const bool both_inside = !ended();
  held.hold->open();
  EXPECT_TRUE(both_inside) << log();
  auto a = one.get();
  auto b = two.get();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(usage_requests().size(), 1u) << log();
  stop(owner);
  EXPECT_NE(log().find(R"("outcome":"drained")"), std::string::npos) << log();
#endif
}

}  // namespace
}  // namespace lanternwick
