// The commands that shape a snapshot themselves, through the real account service: the events
// page and each group's repository roots; and arguments refused before the service is asked.
#include <gtest/gtest.h>

#include "app/commands/agent_commands.h"
#include "app/commands/event_commands.h"
#include "tests/app/app_fixture.h"

namespace lanternwick {
namespace {

using ServiceRows = testing::AppFixture;

TEST_F(ServiceRows, BadArgumentsAndAmountsAreRefusedBeforeTheServiceStarts) {
  EXPECT_EQ(call("events", R"({"limit":2.5})").text(), kEventsArgs);
  EXPECT_EQ(call("set_ceiling", R"({"scope":{"kind":"machine"},"usd":"5"})").text(), kCeilingAmount);
  EXPECT_EQ(call("kimi_launch", R"({"id":"k"})").code(), kInvalidArgsCode);
  EXPECT_EQ(boots_.load(), 0);
}

TEST_F(ServiceRows, EventsAndProjectRootsReadTheStoresSnapshot) {
  EXPECT_EQ(call("events").text(), R"({"events":[],"next_before":null,"kinds":[]})");
  EXPECT_EQ(call("events", R"({"kind":"Errors"})").text(), kEventsKind);
  auto roots = call("project_roots");
  ASSERT_TRUE(roots.answer.ok()) << roots.text();
  EXPECT_TRUE(roots.answer->is_object()) << roots.text();
  EXPECT_EQ(boots_.load(), 1);
}

TEST_F(ServiceRows, GivenAccountsAnswerTheirOperation) {
  EXPECT_EQ(call("given_accounts").text(), R"({"accounts":[]})");
}

TEST_F(ServiceRows, TheSessionListsAnswerTheirOperations) {
  EXPECT_EQ(call("sessions", R"({"all":true})").text(), R"({"sessions":[]})");
  auto tree = call("session_tree");
  ASSERT_TRUE(tree.answer.ok()) << tree.text();
  EXPECT_EQ(json::write_value(*tree.answer->find("launches")), "[]") << tree.text();
  EXPECT_NE(tree.answer->find("capacity"), nullptr) << tree.text();
}

}  // namespace
}  // namespace lanternwick
