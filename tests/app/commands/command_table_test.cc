// Dispatch of page calls: exact names only, each known call answered once, operation commands as
// tasks of their own.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/command_table.h"
#include "runtime/operations/operation_classes.h"
#include "tests/app/app_fixture.h"

namespace lanternwick {
namespace {

using testing::AppFixture;

TEST(CommandTable, NamesAreUniqueWordsOfFourToTwentyNineBytes) {
  std::set<std::string_view> seen;
  for (const CommandRow& row : command_table()) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 4u);
    EXPECT_LE(row.name.size(), 29u);
    EXPECT_EQ(row.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << row.name;
    EXPECT_EQ(find_command(row.name), &row);
  }
  // The window's 132 names.
  EXPECT_EQ(seen.size(), 132u);
}

// No row builds an operation that has no arm here: from an empty argument object a command
// either gives its argument error or an operation this build runs.
TEST(CommandTable, EveryOperationRowBuildsABuiltOperationOrItsArgumentError) {
  const json::Value none = json::Value::object();
  for (const CommandRow& row : command_table()) {
    if (row.kind != CommandKind::operation) continue;
    Result<Operation> operation = row.build(CommandArgs(row.name, none));
    if (!operation.ok()) {
      EXPECT_EQ(operation.code(), kInvalidArgsCode) << row.name << ": " << operation.message();
      continue;
    }
    EXPECT_TRUE(is_operation_built(*operation)) << row.name;
  }
}

using Dispatch = AppFixture;

// Every name of the table, called with no arguments through the real service, belongs to its
// handler and answers once: an argument error, a refusal or an answer, never "not found".
TEST_F(Dispatch, EveryNameAnswersEmptyArgumentsThroughItsHandler) {
  for (const CommandRow& row : command_table()) {
    const std::string name(row.name);
    auto answer = call(name);
    EXPECT_TRUE(answer.known) << name;
    EXPECT_TRUE(answer.answered) << name;
    EXPECT_NE(answer.text(), command_not_found(name)) << name;
  }
}

TEST_F(Dispatch, OnlyTheExactNameIsACommand) {
  for (const char* name : {"Snapshot", "snapshot ", " snapshot", "snap", "", "snapshot\n",
                           "acknowledge_shell_hook_notices"}) {
    auto answer = call(name);
    EXPECT_FALSE(answer.known) << '"' << name << '"';
    EXPECT_FALSE(answer.answered) << '"' << name << '"';
  }
  EXPECT_EQ(command_not_found("snap"), "command snap not found");
  EXPECT_FALSE(service_running());
}

TEST_F(Dispatch, SynchronousAndInPlaceCommandsAnswerBeforeDispatchReturns) {
  for (const char* name : {"frontend_ready", "link_cli", "login_item"}) {
    bool answered = false;
    CommandCall page_call{name, json::Value::object(), AnswerChannel([&](CommandAnswer) { answered = true; })};
    EXPECT_TRUE(invoke_handler(std::move(page_call), app_));
    EXPECT_TRUE(answered) << name;
  }
}

TEST_F(Dispatch, OperationCommandsRunAsTasksAndEachCallGetsItsOwnAnswer) {
  // The boot is held back: dispatch returns while the calls wait for the one start.
  hold_boot_ = std::make_shared<AsyncGate>(false);
  std::vector<std::future<CommandAnswer>> answers;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    answers.push_back(promise->get_future());
    CommandCall page_call{"runtime_status", json::Value::object(),
                          AnswerChannel([promise](CommandAnswer answer) { promise->set_value(std::move(answer)); })};
    ASSERT_TRUE(invoke_handler(std::move(page_call), app_));
  }
  for (auto& answer : answers) EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  hold_boot_->open();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto value = answer.get();
    ASSERT_TRUE(value.ok()) << value.message();
    EXPECT_NE(value->find("owner_version"), nullptr);
  }
  EXPECT_EQ(boots_.load(), 1);
}

}  // namespace
}  // namespace lanternwick
