// Calling a Claude account back from another machine: the refusals that come before anything is
// sent, in the order the machine, the tool there and the account's id there are checked.
#include "runtime/executor/recall_arm.h"

#include <gtest/gtest.h>

#include "core/kimi/kimi_transfer.h"
#include "core/programs/remote_command.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class RecallArm : public StoreTest {
 protected:
  void SetUp() override {
    open();
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    ASSERT_TRUE(change([](Snapshot& s) { s.accounts = {account(1)}; }).ok());
  }
  // The refusal of a call back of account 1; no nested operation may run before it.
  std::string refusal(op::RecallAccount request) {
    NestedRun nested = [](Operation) -> Task<Result<json::Value>> {
      ADD_FAILURE() << "a nested operation ran";
      co_return Error{"no nested operation here"};
    };
    request.id = id(1);
    Result<json::Value> recalled =
        runtime_->block_on(recall_account_arm(request, store_, dir_.path(), nested, TaskContext{}));
    return recalled.ok() ? "answered " + json::write_value(*recalled) : recalled.message();
  }
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(RecallArm, TheMachineAndItsToolAreCheckedBeforeTheLengthOfTheIdThere) {
  const std::string too_long(65, 'r');
  const std::string machine_message = refusal(op::RecallAccount{.from = "-peer", .remote_id = "r1"});
  ASSERT_NE(machine_message.find("Name the other machine as ssh knows it"), std::string::npos) << machine_message;
  const std::string tool_message =
      refusal(op::RecallAccount{.from = "peer", .remote_id = "r1", .program = "bin/lanternwick"});
  ASSERT_NE(tool_message, machine_message);

  struct Case {
    op::RecallAccount request;
    std::string refusal;
  };
  const Case cases[] = {
      {{.from = "-peer", .remote_id = too_long}, machine_message},
      {{.from = "peer", .remote_id = too_long, .program = "bin/lanternwick"}, tool_message},
      {{.from = "peer", .remote_id = too_long}, kimi_message::kNameRemoteId},
      {{.from = "-peer"}, kimi_message::kNameRemoteId},  // no id there is known at all
      {{.from = "peer", .remote_id = std::string(64, 'r')}, kimi_message::kUsedHere},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.request), c.refusal) << c.request.from.value_or("") << " "
                                             << c.request.remote_id.value_or("").size();
  }
}

}  // namespace
}  // namespace lanternwick::testing
