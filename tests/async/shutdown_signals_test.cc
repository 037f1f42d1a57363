#include "async/shutdown_signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace lanternwick {
namespace {

std::unique_ptr<AsyncRuntime> small_runtime() {
  RuntimeConfig config;
  config.worker_threads = 1;
  return std::move(AsyncRuntime::start(config)).value();
}

bool default_action(int number) {
  auto previous = std::signal(number, SIG_DFL);
  std::signal(number, previous);
  return previous == SIG_DFL;
}

TEST(ShutdownSignals, NamesTheSignalThatArrived) {
  auto runtime = small_runtime();
  auto signals = listen_shutdown_signals(runtime->executor());
  ASSERT_TRUE(signals.ok());
  std::string name = runtime->block_on([&]() -> Task<std::string> {
    std::raise(SIGINT);
    co_return co_await signals->next();
  }());
  EXPECT_EQ(name, "sigint");
}

TEST(ShutdownSignals, AFailedSecondRegistrationLeavesTheFirstUnregistered) {
  auto runtime = small_runtime();
  ASSERT_TRUE(default_action(SIGTERM));
  auto signals = listen_signals(runtime->executor(), {SIGTERM, -1});
  ASSERT_FALSE(signals.ok());
  EXPECT_EQ(signals.message(), "Shutdown signal unavailable.");
  EXPECT_TRUE(default_action(SIGTERM));
}

}  // namespace
}  // namespace lanternwick
