// The service slot: one start however many callers wait, the person's two texts for a failed
// start, and no start after the exit took the service.
#include <gtest/gtest.h>

#include "app/commands/app_door.h"
#include "app/commands/service_slot.h"
#include "core/store/account_store.h"
#include "platform/process_facts.h"
#include "runtime/handlers/window_run.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixed_env.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

using testing::AppFixture;
using Slot = AppFixture;

TEST_F(Slot, AFailedStartIsToldByItsCaseAndTheNextCallStartsAgain) {
  int boots = 0;
  std::vector<Error> failures = {Error{"Control listener unavailable."}, Error{std::string(kAnotherOwner), std::string(kAnotherOwnerCode)}};
  ServiceSlot::Options options;
  options.data_folder = data_;
  options.starter = [&](std::filesystem::path) -> Task<Result<ServiceHandle>> {
    co_return failures[boots++];
  };
  ServiceSlot slot(std::move(options));
  EXPECT_EQ(runtime_->block_on(slot.ensure_account_service()).message(), service_message::kCouldNotStart);
  EXPECT_EQ(runtime_->block_on(slot.ensure_account_service()).message(), service_message::kInUse);
  EXPECT_EQ(boots, 2);
  EXPECT_EQ(runtime_->block_on(slot.running_service()), nullptr);
}

TEST_F(Slot, TheStartIsSharedAndNothingStartsAfterTheExitTookTheService) {
  auto first = runtime_->block_on(app_.slot->ensure_account_service());
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = runtime_->block_on(app_.slot->ensure_account_service());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  auto handle = runtime_->block_on(app_.slot->take_running_service());
  ASSERT_TRUE(handle);
  runtime_->block_on(stop_account_service(std::move(*handle)));
  EXPECT_EQ(runtime_->block_on(app_.slot->ensure_account_service()).message(), service_message::kCouldNotStart);
  EXPECT_EQ(boots_.load(), 1);
}

// An installed copy on the default data folder: once its service is up, the window's entry goes
// and the window is handed over; only then is the terminal hook applied and, last, the watchdog
// job looked after.
TEST_F(Slot, AnInstalledCopyLooksAfterItsHookAndJobOnceTheWindowIsHandedOver) {
  testing::TempDir home;
  home.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "app");
  home.write(".local/lib/orvane-lanternwick/lanternwick", "tool");
  const std::filesystem::path data = home / ".local/share/ai.kestrelmoor.orvane-lanternwick";
  std::filesystem::create_directories(data);
  record_this_window_run(data, 1000);
  ASSERT_EQ(read_window_run(data).size(), 1u);
  const size_t logged_before = testing::process_log_text().size();
  const auto logged_at = [&](const std::string& event) {
    return testing::process_log_text().find("\"event\":\"" + event + "\"", logged_before);
  };

  std::shared_ptr<RuntimeState> booted;
  bool door_in_place = false;
  bool entry_gone = false;
  bool hook_after_start = false;
  ServiceSlot::Options options;
  options.data_folder = data;
  options.starter = [&](std::filesystem::path folder) -> Task<Result<ServiceHandle>> {
    std::shared_ptr<CredentialStorage> storage = std::make_shared<MemoryCredentialStorage>();
    Result<ServiceHandle> handle = co_await boot_service(std::move(folder), std::move(storage));
    if (handle.ok()) booted = handle->runtime;
    co_return handle;
  };
  options.door = make_app_door(nullptr, std::nullopt, []() -> Task<bool> { co_return false; });
  options.executable = home / ".local/lib/orvane-lanternwick/orvane-lanternwick";
  options.env = testing::env_with({{"HOME", home.path().string()}});
  int commands = 0;
  options.runner = [&](const std::string&, const std::vector<std::string>&) {
    if (commands++ == 0) {
      door_in_place = booted && booted->app_handle() != nullptr;
      entry_gone = read_window_run(data).empty();
      const size_t started = logged_at("owner_started");
      hook_after_start = started != std::string::npos && logged_at("shell_hook") != std::string::npos &&
                         started < logged_at("shell_hook");
    }
    return true;
  };
  app_.slot = std::make_shared<ServiceSlot>(std::move(options));
  auto runtime = runtime_->block_on(app_.slot->ensure_account_service());
  ASSERT_TRUE(runtime.ok()) << runtime.message();
  EXPECT_GT(commands, 0);
  EXPECT_TRUE(door_in_place);
  EXPECT_TRUE(entry_gone);
  EXPECT_TRUE(hook_after_start) << testing::process_log_text().substr(logged_before);
  EXPECT_TRUE((*runtime)->shell_hook_context().has_value());
  EXPECT_TRUE((*runtime)->watchdog_job().has_value());
  EXPECT_LT(logged_at("shell_hook"), logged_at("watchdog_job"));
}

TEST_F(Slot, ASmokeTestsServiceKeepsOutOfThePersonsSignIns) {
  ServiceSlot::Options options;
  options.data_folder = data_;
  options.smoke = true;
  app_.slot = std::make_shared<ServiceSlot>(std::move(options));
  auto runtime = runtime_->block_on(app_.slot->ensure_account_service());
  ASSERT_TRUE(runtime.ok()) << runtime.message();
  EXPECT_FALSE((*runtime)->native_access());
}

TEST(ServiceSlotFolder, ASmokeTestUsesItsOwnFolder) {
  ServiceSlot::Options options;
  options.data_folder = "/tmp/smoke-folder";
  options.smoke = true;
  ServiceSlot slot(std::move(options));
  EXPECT_EQ(slot.resolve_data_folder().value(), "/tmp/smoke-folder");
  EXPECT_TRUE(slot.smoke());
}

}  // namespace
}  // namespace lanternwick
