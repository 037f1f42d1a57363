#include "proxy/request_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/rules/group_table.h"
#include "core/statistics/tally.h"
#include "core/tokens/day_spend.h"
#include "core/tokens/token_gate.h"
#include "proxy/request_admission.h"
#include "tests/proxy/proxy_pipeline_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;
using namespace std::chrono_literals;

// Ends once `released` is set.
Task<void> wait_for_release(std::shared_ptr<std::atomic<bool>> released) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!*released) {
    tick.expires_after(1ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

class PayPerTokenPipelineTest : public ProxyPipelineTest {
 protected:
  // The pay-per-token group with one Claude API key, and the proxy waiting out retries at once.
  void SetUp() override {
    ASSERT_TRUE(change([&](Snapshot& s) {
                  pool_ = ensure_pay_per_token_group(s, clock_);
                  for (auto& g : s.projects) g.off = false;
                }).ok());
    SaveAccountRequest request;
    request.label = "key";
    request.kind = AccountKind::api_key;
    request.credential = testing::sign_in("sk-ant-api03-key");
    auto saved = save_account(*store_, request);
    ASSERT_TRUE(saved.ok()) << saved.message();
    ASSERT_EQ(saved->pool, pool_);
    ASSERT_TRUE(select_pool_account(*store_, Provider::claude, pool_, saved->id, std::nullopt, std::nullopt, true).ok());
    // A daily ceiling of one US dollar for the group.
    const auto ceilings = store_->data_folder() / "spend.json";
    std::ofstream(ceilings) << R"({"ceilings":[{"scope":{"kind":"project","pool":")" << pool_ << R"("},"cents":100}]})";
    std::filesystem::permissions(ceilings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ProxyConfig config;
    config.retry_wait = [this](std::chrono::seconds wait) -> Task<void> {
      waits_.push_back(wait.count());
      if (hold_) co_await hold_();
    };
    start(std::move(config));
  }
  FakeAnswer limited(const std::string& retry_after, bool should_retry = true) {
    auto answer = FakeAnswer::json(429, R"({"error":"limited"})");
    answer.headers.add("retry-after", retry_after);
    if (!should_retry) answer.headers.add("x-should-retry", "false");
    return answer;
  }

  std::string pool_;
  std::vector<int64_t> waits_;
  std::function<Task<void>()> hold_;  // when set, each wait lasts as long as it does
};

TEST_F(PayPerTokenPipelineTest, AnnouncedShortRetriesAreWaitedOutWithinTheirBudget) {
  struct Case {
    std::string name;
    std::vector<FakeAnswer> answers;
    std::vector<int64_t> waits;
    int status;
  };
  const std::vector<Case> cases = {
      {"twice 20, then the third limit reaches the agent", {limited("20"), limited("20"), limited("20")}, {20, 20}, 429},
      {"30 and 30 stay below 61", {limited("30"), limited("30"), FakeAnswer::json(200, "{}")}, {30, 30}, 200},
      {"0 waits one second", {limited("0"), FakeAnswer::json(200, "{}")}, {1}, 200},
      {"31 is not waited out", {limited("31")}, {}, 429},
      {"the provider says not to retry", {limited("2", false)}, {}, 429},
  };
  for (const auto& c : cases) {
    waits_.clear();
    const size_t before = fake_->requests().size();
    for (const auto& answer : c.answers) fake_->enqueue(answer);
    auto response = post("/claude/" + pool_ + "/v1/messages", bearer(proxy_->token()));
    ASSERT_TRUE(response.ok()) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(waits_, c.waits) << c.name;
    EXPECT_EQ(fake_->requests().size() - before, c.answers.size()) << c.name;
  }
}

// An agent that goes away while the proxy waits out a retry time ends the wait: its request is
// not sent again, and its slot comes back at once.
TEST_F(PayPerTokenPipelineTest, AnAgentThatLeavesDuringAWaitIsNotSentAgain) {
  namespace asio = boost::asio;
  std::promise<void> entered;
  auto released = std::make_shared<std::atomic<bool>>(false);
  hold_ = [&entered, released] {
    entered.set_value();
    return wait_for_release(released);
  };
  fake_->enqueue(limited("20"));
  fake_->set_fallback(FakeAnswer::json(200, "{}"));
  const size_t free_slots = proxy_->cells().request_slots->available();

  asio::io_context io;
  asio::ip::tcp::socket agent(io);
  agent.connect({asio::ip::make_address_v4("127.0.0.1"), proxy_->port()});
  const std::string body = "{}";
  asio::write(agent, asio::buffer("POST /claude/" + pool_ + "/v1/messages HTTP/1.1\r\nHost: " + proxy_->address() +
                                  "\r\nauthorization: Bearer " + proxy_->token() +
                                  "\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
  entered.get_future().get();
  agent.close();

  while (proxy_->cells().request_slots->available() != free_slots) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t slots_after_leaving = proxy_->cells().request_slots->available();
  *released = true;
  EXPECT_EQ(slots_after_leaving, free_slots);
  // Another request goes after the released wait: the provider then saw it and the first send only.
  auto next = post("/claude/" + pool_ + "/v1/messages", bearer(proxy_->token()));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(waits_, std::vector<int64_t>{20});
}

// The "rate_limited" event of the wait stands for the account: its final answer after the wait,
// whatever it is, adds no second event.
TEST_F(PayPerTokenPipelineTest, AfterAWaitTheFinalAnswerAddsNoSecondEventForTheAccount) {
  fake_->enqueue(limited("2"));
  fake_->enqueue(FakeAnswer::json(500, R"({"error":"overloaded"})"));
  auto response = post("/claude/" + pool_ + "/v1/messages", bearer(proxy_->token()));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(waits_, std::vector<int64_t>{2});
  EXPECT_EQ(count_events("rate_limited"), 1u);
  EXPECT_EQ(count_events("upstream_error"), 0u);
}

// The ceiling is compared with what the group has spent: a request in flight, however dear it
// may turn out, holds nothing back, and the next request below the ceiling is served.
TEST_F(PayPerTokenPipelineTest, ARequestInFlightHoldsNothingAgainstTheCeiling) {
  auto held = std::make_shared<AsyncGate>();
  FakeAnswer first_answer = FakeAnswer::json(200, "{}");
  first_answer.hold = held;
  fake_->enqueue(first_answer);
  fake_->set_fallback(FakeAnswer::json(200, "{}"));
  // Up to $0.60 each (8,000 output tokens at $75 a million), two of them past the $1 ceiling.
  const std::string body = R"({"model":"claude-opus-4-1","max_tokens":8000})";
  auto first = std::async(std::launch::async, [&] {
    return post("/claude/" + pool_ + "/v1/messages", bearer(proxy_->token()), body);
  });
  while (fake_->requests().empty()) std::this_thread::sleep_for(1ms);

  auto second = post("/claude/" + pool_ + "/v1/messages", bearer(proxy_->token()), body);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_TRUE(proxy_->token_spend()->take_notices().empty());
  held->open();
  EXPECT_EQ(first.get()->status, 200);
}

TEST_F(PayPerTokenPipelineTest, ASessionOfAnotherGroupIsRefusedWhenEitherSideChargesTokens) {
  add_account("one", "sk-ant-oat01-one", true);
  fake_->set_fallback(FakeAnswer::json(200, "{}"));
  HttpHeaders same = bearer(proxy_->token());
  same.add("x-lanternwick-launch-group", " default ");
  EXPECT_EQ(post("/claude/default/v1/messages", same)->status, 200);

  HttpHeaders crossing = bearer(proxy_->token());
  crossing.add("x-lanternwick-launch-group", pool_);
  auto refused = post("/claude/default/v1/messages", crossing);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, error_body(proxy_message::kMixedGroups));
  EXPECT_EQ(fake_->requests().size(), 1u);

  Tally total;
  for (const auto& [key, tally] : proxy_->tallies()->take()) add_tally(total, tally);
  EXPECT_EQ(total.requests, 2u);
  EXPECT_EQ(total.failed, 1u);
  EXPECT_EQ(total.mismatched, 1u);
}

}  // namespace
}  // namespace lanternwick
