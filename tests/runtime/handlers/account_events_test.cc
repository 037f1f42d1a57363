// The account event an operation makes, decided before it runs: its kind, word and, for a switch,
// the provider; none for an operation that changes no account or group.
#include "runtime/handlers/account_events.h"

#include <gtest/gtest.h>

#include "runtime/operations/operation_json.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class AccountEvents : public StoreTest {
 protected:
  void SetUp() override { open(); }
  // "kind word provider" of the event of the operation written as `text`; "none" without one.
  std::string event_of(const std::string& text) {
    Result<Operation> operation = parse_operation(text);
    EXPECT_TRUE(operation.ok()) << text << ": " << operation.message();
    if (!operation.ok()) return "unparsed";
    std::optional<AccountEventRecord> event = operation_account_event(*operation, *store_);
    if (!event) return "none";
    return std::to_string(static_cast<int>(event->kind)) + " " + event->word + " " + event->provider;
  }
};

TEST_F(AccountEvents, EachOperationNamesItsChange) {
  Result<Account> codex = add("Codex", "sk-codex", "default", Provider::codex, AccountKind::api_key);
  ASSERT_TRUE(codex.ok()) << codex.message();
  const struct {
    std::string operation;
    std::string event;
  } cases[] = {
      {R"({"operation":"capture_current","provider":"claude","label":null,"pool":"default"})", "0 capture "},
      {R"({"operation":"import_claude_swap","pool":"default"})", "0 import_claude_swap "},
      {R"({"operation":"remove","id":"x"})", "0 removed "},
      {R"({"operation":"finish_login","login_id":"x"})", "0 sign_in "},
      {R"({"operation":"select","provider":"codex","pool":"default","id":"not-stored"})", "1 managed codex"},
      {R"({"operation":"activate_native","id":")" + codex->id + R"("})", "1 native codex"},
      {R"({"operation":"activate_native","id":"not-stored"})", "none"},
      {R"({"operation":"save_project","pool":null,"name":"Work","folders":[],"account_ids":[]})", "2 created "},
      {R"({"operation":"save_project","pool":"work","name":"Work","folders":[],"account_ids":[]})", "2 updated "},
      {R"({"operation":"remove_project","pool":"work"})", "2 removed "},
      {R"({"operation":"status"})", "none"},
      {R"({"operation":"snapshot"})", "none"},
      {R"({"operation":"current_accounts"})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_of(c.operation), c.event) << c.operation;
}

}  // namespace
}  // namespace lanternwick::testing
