// The monitor's check of the online account service's connection: when it is due, and the one
// sync the started task runs against a loopback stand-in for the service.
#include "runtime/monitor/account_service_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "core/accounts/account_credentials.h"
#include "core/hub/hub_connection.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;
constexpr int64_t kNow = 1'700'000'000;

class AccountServiceCheckTest : public testing::StoreTest {
 protected:
  AccountServiceCheckTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    clock_.set_unix_secs(kNow);
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  void record(HubState state, std::optional<int64_t> checked_at) {
    HubLink link{item_, fake_->base_url(), 1};
    link.state = state;
    link.checked_at = checked_at;
    ASSERT_TRUE(write_hub_connection(dir_.path(), link).ok());
  }
  void step() {
    MonitorState monitor;
    MonitorStop stop(false);
    PassContext pass{monitor, *state_, true, static_cast<uint64_t>(kNow), stop, nullptr, nullptr};
    runtime_->block_on(start_account_service_check(pass));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<RuntimeState> state_;
  std::string item_ = testing::id(9);
};

TEST_F(AccountServiceCheckTest, DueOnlyForAReadableRecordThatWaitsForNoSignInAndIsSixHoursOld) {
  struct Case {
    HubState state;
    std::optional<int64_t> checked_at;
    bool due;
  };
  const Case cases[] = {
      {HubState::ok, kNow - 21599, false},
      {HubState::ok, kNow - 21600, true},
      {HubState::unreachable, kNow - 21600, true},
      {HubState::unreachable, kNow - 21599, false},
      {HubState::ok, std::nullopt, true},
      {HubState::sign_in_again, std::nullopt, false},
      {HubState::provider_sign_in, kNow - 100'000, false},
  };
  EXPECT_FALSE(account_service_check_due(dir_.path(), kNow)) << "no record";
  for (const Case& c : cases) {
    record(c.state, c.checked_at);
    EXPECT_EQ(account_service_check_due(dir_.path(), kNow), c.due)
        << hub_state_word(c.state) << " " << c.checked_at.value_or(-1);
  }
  std::ofstream(dir_.path() / "kestrelmoor.json") << "{}";
  EXPECT_FALSE(account_service_check_due(dir_.path(), kNow)) << "unreadable record";
}

TEST_F(AccountServiceCheckTest, ADueCheckRunsOneSyncInATaskOfItsOwn) {
  item_ = write_service_credential(*store_, std::nullopt, "refresh-1").value();
  record(HubState::ok, kNow - 21600);
  fake_->enqueue("POST", "/v1/app-tokens/token", FakeAnswer::json(200, R"({"access_token":"a","refresh_token":"r2"})"));
  fake_->enqueue("GET", "/v1/me/organizations", FakeAnswer::json(200, R"({"organizations":[]})"));
  step();
  while (read_credential(store_->credentials(), item_).value() != "r2" ||
         read_hub_connection(dir_.path()).value()->read_at != kNow) {
    std::this_thread::yield();
  }
  // Checked now, so the next pass finds nothing due.
  step();
  EXPECT_EQ(fake_->requests().size(), 2u);
}

// A check that waits for the hub lock keeps the data folder, the store and the switch, not the
// service's runtime state: that goes with its last holder. The check, finding the switch cleared
// once it has the lock, ends without calling the service.
TEST_F(AccountServiceCheckTest, ACheckWaitingForTheHubLockKeepsNoRuntimeStateAlive) {
  item_ = write_service_credential(*store_, std::nullopt, "refresh-1").value();
  record(HubState::ok, kNow - 21600);
  const std::shared_ptr<AsyncMutex> lock = state_->shared_hub_lock();
  const std::shared_ptr<std::atomic<bool>> enabled = state_->shared_hub_sync_enabled();
  auto held = runtime_->block_on([](std::shared_ptr<AsyncMutex> m) -> Task<AsyncMutex::Guard> {
    co_return co_await m->lock();
  }(lock));
  step();
  while (lock->waiting() == 0) std::this_thread::yield();
  const std::weak_ptr<RuntimeState> weak = state_;
  state_.reset();
  EXPECT_TRUE(weak.expired());
  enabled->store(false);
  { auto released = std::move(held); }
  while (!lock->try_lock()) std::this_thread::yield();  // the check has had its turn
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace lanternwick
