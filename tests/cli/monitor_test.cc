// The running service's monitor against a loopback stand-in for the providers: what its first
// pass after the boot asks.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

constexpr char kClaudePath[] = "/api/oauth/usage";
constexpr char kClaudeUsage[] = R"({"five_hour":{"utilization":25,"resets_at":4102444800}})";

class Monitor : public testing::Tool {
 protected:
  Monitor() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    fake_->set_fallback("GET", kClaudePath, FakeAnswer::json(200, kClaudeUsage));
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CHATGPT_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  }

  void add(const std::string& name) {
    const std::string op = R"({"operation":"add","label":")" + name +
                           R"(","provider":"claude","kind":"oauth","pool":"default","secret":)" +
                           json::write_value(json::Value::string(testing::claude_sign_in(name))) + "}";
    EXPECT_EQ(tool({"op", "-"}, op).exit_code, 0);
  }
  size_t checked_accounts() {
    auto snapshot = answer(tool({"op", R"(["snapshot"])"}));
    const json::Value* accounts = snapshot.is_object() ? snapshot.find("accounts") : nullptr;
    size_t n = 0;
    if (accounts && accounts->is_array()) {
      for (const auto& account : accounts->items()) {
        const json::Value* health = account.find("usage_health");
        n += health && health->is_object() ? 1 : 0;
      }
    }
    return n;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(Monitor, TheFirstPassAfterTheBootChecksFourOfSixDueAccounts) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::vector<std::string> names = {"one", "two", "three", "four", "five", "six"};
  for (const auto& name : names) add(name);

  auto owner = serve();
  while (checked_accounts() < 4) {
    ASSERT_FALSE(owner->wait(0ms)) << log();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(checked_accounts(), 4u);
  owner->signal(SIGTERM);
  owner->wait();

  // The first four in the store's order; the provider's allowance kept the passes after it quiet.
  // (Each check first asks the profile endpoint, unanswered here, for the account's identity.)
  std::vector<std::string> tokens;
  for (const auto& request : fake_->requests()) {
    if (request.target == kClaudePath) tokens.emplace_back(request.headers.first("authorization").value_or(""));
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer sk-ant-oat01-one", "Bearer sk-ant-oat01-two",
                                              "Bearer sk-ant-oat01-three", "Bearer sk-ant-oat01-four"}));
  EXPECT_EQ(checked_accounts(), 4u);
}

}  // namespace
}  // namespace lanternwick
