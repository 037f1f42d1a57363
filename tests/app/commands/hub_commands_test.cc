// The window's `kestrelmoor` command: the operation each action word builds, and "read" through
// the command road against a loopback stand-in for the online account service.
#include "app/commands/hub_commands.h"

#include <gtest/gtest.h>

#include "core/accounts/account_credentials.h"
#include "core/hub/hub_connection.h"
#include "runtime/operations/operation_json.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

std::string built(const std::string& args) {
  const CommandRow* row = find_command("kestrelmoor");
  if (row == nullptr) return "no row";
  auto operation = row->build(CommandArgs("kestrelmoor", json::read_strict(args).value()));
  if (!operation.ok()) return operation.message();
  std::string text;
  EXPECT_TRUE(write_operation_json(*operation, text).ok());
  return text;
}

TEST(HubCommands, EachActionWordBuildsItsOperation) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":"status"})", R"({"operation":"kestrelmoor_status"})"},
      {R"({"action":"connect"})", R"({"operation":"kestrelmoor_connect"})"},
      {R"({"action":"cancel"})", R"({"operation":"kestrelmoor_cancel"})"},
      {R"({"action":"read"})", R"({"operation":"kestrelmoor_sync"})"},
      {R"({"action":"disconnect"})", R"({"operation":"kestrelmoor_disconnect"})"},
      {R"({"action":"reload"})", "Unknown action"},
      {R"({"action":"READ"})", "Unknown action"},
      {R"({"action":"sync"})", "Unknown action"},
      {R"({"action":"status "})", "Unknown action"},
      {"{}", "invalid args `action` for command `kestrelmoor`: command kestrelmoor missing required key action"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(built(args), expected) << args;
}

using HubCommandRoad = testing::AppFixture;

TEST_F(HubCommandRoad, ReadAnswersTheSync) {
  testing::FakeProvider hub(*runtime_);
  hub.enqueue("POST", "/v1/app-tokens/token",
              testing::FakeAnswer::json(200, R"({"access_token":"a","refresh_token":"r2"})"));
  hub.enqueue("GET", "/v1/me/organizations",
              testing::FakeAnswer::json(200, R"({"organizations":[{"orgId":"h1","name":"Acme"}]})"));
  auto status = call("kestrelmoor", R"({"action":"status"})");
  ASSERT_TRUE(status.answer.ok()) << status.text();
  EXPECT_EQ(status.answer->find("connected")->as_bool(), false);

  auto service = runtime_->block_on(app_.slot->running_service());
  ASSERT_TRUE(service);
  const std::string item = write_service_credential(*service->store(), std::nullopt, "r1").value();
  ASSERT_TRUE(write_hub_connection(data_, HubLink{item, hub.base_url(), 1}).ok());

  auto read = call("kestrelmoor", R"({"action":"read"})");
  ASSERT_TRUE(read.answer.ok()) << read.text();
  EXPECT_EQ(read.answer->find("state")->as_string(), "ok");
  EXPECT_EQ(json::write_value(*read.answer->find("applied")), R"({"added":1,"linked":0,"released":0,"updated":0})");
  EXPECT_EQ(call("kestrelmoor", R"({"action":"reload"})").text(), "Unknown action");
}

}  // namespace
}  // namespace lanternwick
