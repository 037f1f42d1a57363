// The pass asks Kimi for its accounts' usage only while a chain is stored, at most every ten
// minutes per account, and keeps a full window's account held until the window resets, with its
// peak share as the figure the chains rank it by.
#include "runtime/monitor/kimi_usage_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/unix_time.h"
#include "core/accounts/kimi_accounts.h"
#include "core/records/chain_records.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

class KimiUsageStep : public testing::StoreTest {
 protected:
  KimiUsageStep() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    const int64_t now = clock_.unix_now_secs();
    add_account(1);
    fake_->set_fallback("GET", "/coding/v1/usages",
                        FakeAnswer::json(200, R"({"usages":{"limit_5h":{"used_ratio":1,"reset_time":")" +
                                                  *format_unix_time(now + 3600) + R"("},"limit_7d":{"used_ratio":0.4}}})"));
  }
  void add_account(int n) {
    EXPECT_TRUE(add_kimi_account(*store_, testing::id(n), "k" + std::to_string(n), "global", std::nullopt, std::nullopt).ok());
    const fs::path home = dir_ / "kimi" / testing::id(n) / "credentials";
    fs::create_directories(home);
    std::ofstream(home / "kimi-code-env-1.json")
        << R"({"access_token":"t","expires_at":)" << clock_.unix_now_secs() + 7200 << "}";
  }
  void pass() {
    const std::string base = fake_->base_url() + "/coding/v1";
    runtime_->block_on(run_kimi_usage_step(*state_, clock_.unix_now_secs(), [base](std::string_view) { return base; }));
  }
  size_t requests() const { return fake_->requests().size(); }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(KimiUsageStep, AsksOnlyWhileAChainIsStored) {
  pass();
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(kimi_account_figure(state_->kimi_usage(), testing::id(1)), kNoKimiFigure);
}

TEST_F(KimiUsageStep, HoldsAFullAccountUntilItsWindowResets) {
  ASSERT_TRUE(change([](Snapshot& s) { s.chains.push_back(Chain{ChainScope::machine(), {Executor{"kimi-code"}}, 1}); }).ok());
  const int64_t now = clock_.unix_now_secs();
  pass();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(kimi_account_figure(state_->kimi_usage(), testing::id(1)), 100.0);
  EXPECT_TRUE(kimi_account_held(state_->kimi_usage(), testing::id(1), now + 3599));
  EXPECT_FALSE(kimi_account_held(state_->kimi_usage(), testing::id(1), now + 3600));

  // Not due again before ten minutes have passed.
  clock_.advance(std::chrono::seconds(599));
  pass();
  EXPECT_EQ(requests(), 1u);
  clock_.advance(std::chrono::seconds(1));
  pass();
  EXPECT_EQ(requests(), 2u);
}

// A reading counts as soon as it comes, while another account's request is still unanswered.
TEST_F(KimiUsageStep, EachReadingIsRecordedWhenItComes) {
  ASSERT_TRUE(change([](Snapshot& s) { s.chains.push_back(Chain{ChainScope::machine(), {Executor{"kimi-code"}}, 1}); }).ok());
  add_account(2);
  auto held = std::make_shared<AsyncGate>();
  FakeAnswer slow = FakeAnswer::json(200, R"({"usages":{"limit_5h":{"used_ratio":0.2}}})");
  slow.hold = held;
  fake_->enqueue("GET", "/coding/v1/usages", std::move(slow));
  std::atomic<bool> ended{false};
  const std::string base = fake_->base_url() + "/coding/v1";
  runtime_->spawn([](std::shared_ptr<RuntimeState> state, int64_t now, std::string base, std::atomic<bool>& ended) -> Task<void> {
    // Named: GCC 12 destroys a temporary argument inside a co_await twice.
    KimiBase to = [base](std::string_view) { return base; };
    Task<void> step = run_kimi_usage_step(*state, now, std::move(to));
    co_await std::move(step);
    ended = true;
  }(state_, clock_.unix_now_secs(), base, ended));
  const auto recorded = [&] {
    return kimi_account_figure(state_->kimi_usage(), testing::id(1)) == 100.0 ||
           kimi_account_figure(state_->kimi_usage(), testing::id(2)) == 100.0;
  };
  while (!recorded()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(recorded()) << "the answered account waits for the held one";
  EXPECT_FALSE(ended);
  held->open();
  while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(requests(), 2u);
}

}  // namespace
}  // namespace lanternwick
