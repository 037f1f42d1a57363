// The launch-route changes as the executor runs them beside a running service: a request that its
// own checks refuse answers at once, even while another change holds the launch-route lock; one
// that passes them waits for the lock and runs once it is free.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "runtime/executor/executor.h"
#include "runtime/handlers/route_handlers.h"
#include "runtime/operations/operation_json.h"
#include "runtime/state/runtime_state.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

class RouteArms : public testing::ProviderStoreTest {
 protected:
  // Starts `operation_json` on the runtime and waits until it has answered or is waiting for the
  // launch-route lock; answers the refusal's message, "(ok)", or "(waiting)".
  std::string run_while_locked(const std::string& operation_json) {
    auto operation = parse_operation(operation_json);
    EXPECT_TRUE(operation.ok()) << operation.message();
    answered = std::make_shared<std::atomic<bool>>(false);
    message = std::make_shared<std::string>();
    runtime_->spawn([](Operation op, std::shared_ptr<AccountStore> store, std::filesystem::path dir,
                       std::shared_ptr<RuntimeState> state, std::shared_ptr<std::atomic<bool>> answered,
                       std::shared_ptr<std::string> message) -> Task<void> {
      Result<json::Value> answer = co_await execute_operation(std::move(op), store, dir, state);
      *message = answer.ok() ? "(ok)" : answer.message();
      answered->store(true);
    }(std::move(*operation), store_, dir_.path(), state_, answered, message));
    while (!answered->load() && state_->launch_route_lock().waiting() == 0) std::this_thread::yield();
    return answered->load() ? *message : "(waiting)";
  }

  std::shared_ptr<RuntimeState> state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  std::shared_ptr<std::atomic<bool>> answered;  // of the last run
  std::shared_ptr<std::string> message;
};

TEST_F(RouteArms, ChecksAnswerBeforeTheLaunchRouteLockIsTaken) {
  auto held = runtime_->block_on([](std::shared_ptr<RuntimeState> s) -> Task<AsyncMutex::Guard> {
    co_return co_await s->launch_route_lock().lock();
  }(state_));
  EXPECT_EQ(run_while_locked(R"({"operation":"route_migrate","folders":["relative/app"]})"),
            route_message::kNotAbsolute);
  EXPECT_EQ(run_while_locked(R"({"operation":"route_migrate","folders":[]})"), route_message::kNameForMigrate);
  EXPECT_EQ(run_while_locked(R"({"operation":"route_pin","folders":["/no/such/folder/here"]})"),
            route_message::kFolderNotFound);
  EXPECT_EQ(run_while_locked(R"({"operation":"route_pin","folders":[]})"), route_message::kNameForPin);

  // A change whose checks pass waits for the lock, and runs once it is let go.
  EXPECT_EQ(run_while_locked(R"({"operation":"route_pin","all":true})"), "(waiting)");
  { auto released = std::move(held); }
  while (!answered->load()) std::this_thread::yield();
  EXPECT_EQ(*message, "(ok)");
}

}  // namespace
}  // namespace lanternwick
