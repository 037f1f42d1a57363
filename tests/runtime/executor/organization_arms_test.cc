// The organization arms through the executor on a real store: an edit, a removal and an
// isolation name the organization by its id alone (an assignment also takes its name).
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class OrganizationArms : public testing::StoreTest {
 protected:
  OrganizationArms() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    EXPECT_TRUE(change([](Snapshot& s) {
                  s.accounts = {testing::account(1)};
                  s.organizations = {Organization{.id = testing::id(80), .name = "Acme", .created_at = 1}};
                }).ok());
  }

  Result<json::Value> execute(const std::string& text) {
    auto parsed = parse_operation(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return parsed.error();
    return runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), nullptr));
  }
  std::string organizations() { return json::write_value(*execute(R"(["organizations"])")->find("organizations")); }

  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(OrganizationArms, AChangeNamesTheOrganizationByItsIdAlone) {
  const std::string before = organizations();
  const struct {
    const char* request;
    const char* message;
  } refused[] = {
      {R"({"operation":"organization_edit","id":"acme","name":"Acme Inc"})", "Organization not found."},
      {R"({"operation":"organization_remove","id":"Acme"})", "Organization not found."},
      {R"({"operation":"organization_isolate","id":"Acme","isolated":true})", "Organization not found."},
      // The new name is checked before the organization is looked up.
      {R"({"operation":"organization_edit","id":"nobody","name":" "})", "Name the organization in 1 to 80 characters."},
  };
  for (const auto& c : refused) {
    auto answer = execute(c.request);
    EXPECT_EQ(answer.ok() ? "ok" : answer.message(), c.message) << c.request;
  }
  EXPECT_EQ(organizations(), before);

  const std::string org = testing::id(80);
  auto isolated = execute(R"({"operation":"organization_isolate","id":")" + org + R"(","isolated":true})");
  ASSERT_TRUE(isolated.ok()) << isolated.message();
  EXPECT_EQ(json::write_value(*isolated), R"({"changed":true,"isolated":true,"organization":")" + org + R"("})");
  auto lifted = execute(R"({"operation":"organization_isolate","id":")" + org + R"(","isolated":false})");
  ASSERT_TRUE(lifted.ok()) << lifted.message();
  EXPECT_TRUE(lifted->find("changed")->as_bool());
  auto removed = execute(R"({"operation":"organization_remove","id":")" + org + R"("})");
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(json::write_value(*removed), R"({"name":"Acme","removed":")" + org + R"("})");
}

}  // namespace
}  // namespace lanternwick
