#include "runtime/state/step_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A waiter that records its turn. Parameters, not captures: they live in the coroutine's frame.
Task<void> take_turn(StepLock& lock, std::string label, std::vector<std::string>& order) {
  auto guard = co_await lock.acquire(label);
  order.push_back(guard.label());
}

class StepLockTest : public ::testing::Test {
 protected:
  StepLockTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    EXPECT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
  }
  static Task<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::vector<std::string> held_lines() {
    std::vector<std::string> out;
    std::istringstream lines(testing::TempDir::read(dir_.path() / "logs/lanternwick.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("transaction_held") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir_;
  ManualClock clock_;
  EventLog log_{clock_};
  StepLock lock_{clock_, &log_};
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(StepLockTest, WaitersAreServedInArrivalOrderAfterRelease) {
  std::vector<std::string> order;
  runtime_->block_on([&]() -> Task<void> {
    std::optional<StepGuard> first(co_await lock_.acquire("rotate"));
    for (const char* label : {"balance", "continuity"}) {
      runtime_->spawn(take_turn(lock_, label, order));
    }
    co_await settle();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(lock_.waiting(), 2u);
    first.reset();
    co_await settle();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"balance", "continuity"}));
  EXPECT_FALSE(lock_.held());
}

TEST_F(StepLockTest, ReportsOnlyHoldsOfFiveSecondsOrMore) {
  runtime_->block_on([&]() -> Task<void> {
    {
      auto guard = co_await lock_.acquire("balance");
      clock_.advance(4999ms);
    }
    {
      auto guard = co_await lock_.acquire("renewal");
      clock_.advance(100ms);
      guard.mark("store");
      clock_.advance(300ms);
      guard.mark("checks");
      clock_.advance(5600ms);
    }
  }());
  auto lines = held_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const auto at = [&](const std::string& text) { return line.find(text); };
  ASSERT_NE(at("\"step\":\"renewal\""), std::string::npos) << line;
  ASSERT_NE(at("\"millis\":6000"), std::string::npos) << line;
  ASSERT_NE(at("\"store\":100"), std::string::npos) << line;
  ASSERT_NE(at("\"checks\":300"), std::string::npos) << line;
  ASSERT_NE(at("\"rest\":5600"), std::string::npos) << line;
}

}  // namespace
}  // namespace lanternwick
