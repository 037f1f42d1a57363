// The service slot: one start however many callers wait, the person's two texts for a failed
// start, and no start after the exit took the service.
#include <gtest/gtest.h>

#include "app/commands/service_slot.h"
#include "core/store/account_store.h"
#include "tests/app/app_fixture.h"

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
