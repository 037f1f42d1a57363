// The command lines the onboarding answer hands out for an organization, pasted into a shell as
// printed while `serve` runs on the default data folder of a temporary home: the terminal hook's
// status, a seat given by assigning an account, and the read of the organizations from a
// loopback stand-in for Kestrelmoor Hub.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "core/hub/hub_connection.h"
#include "core/store/account_store.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kTokenPath[] = "/v1/app-tokens/token";
constexpr char kOrganizationsPath[] = "/v1/me/organizations";

// The array under `key` of `object`; none when there is none.
json::Value::Items array_at(const json::Value& object, const std::string& key) {
  const json::Value* list = object.is_object() ? object.find(key) : nullptr;
  return list != nullptr && list->is_array() ? list->items() : json::Value::Items{};
}

class OnboardingLines : public testing::DefaultFolderTool {
 protected:
  OnboardingLines() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    hub_ = std::make_unique<testing::FakeProvider>(*runtime_);
    extra_env_["LANTERNWICK_KESTRELMOOR_BASE"] = hub_->base_url();
    std::filesystem::create_directories(home());
  }

  // The "next" of the step `id` (of the organization named `organization`, when given) in the
  // onboarding answer.
  json::Value next_of(const std::string& id, const std::string& organization = "") {
    const json::Value steps = answer(run({"--json", "onboard", "--status"}));
    for (const json::Value& step : array_at(steps, "steps")) {
      if (step.find("id")->as_string() != id) continue;
      const json::Value* of = step.find("organization");
      if (!organization.empty() && (of == nullptr || of->find("name")->as_string() != organization)) continue;
      if (const json::Value* next = step.find("next"); next != nullptr && next->is_object()) return *next;
    }
    ADD_FAILURE() << "no " << id << " step with a next: " << json::write_value(steps);
    return json::Value::object({});
  }
  // The command line under `key` of that "next".
  std::string printed(const std::string& id, const std::string& key, const std::string& organization = "") {
    const json::Value next = next_of(id, organization);
    const json::Value* line = next.find(key);
    return line != nullptr && line->is_string() ? line->as_string() : "";
  }
  // Organization "Acme" with the group "Acme web" of `folder`; its id.
  std::string acme_with_group(const std::filesystem::path& folder) {
    const std::string org = answer(run({"--json", "org", "add", "Acme"})).find("organization")->find("id")->as_string();
    std::filesystem::create_directories(folder);
    const testing::ChildResult saved = run({"op", R"({"operation":"save_project","name":"Acme web","folders":[")" +
                                                      folder.string() + R"("],"account_ids":[],"organizations":[")" +
                                                      org + R"("]})"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    return org;
  }
  // The line as a person pastes it into a shell.
  testing::ChildResult pasted(const std::string& line) { return testing::run_child({"/bin/sh", "-c", line}, env()); }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> hub_;
};

TEST_F(OnboardingLines, TheHookStatusLineShowsTheWindowsFactsThroughTheService) {
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  // The group's one folder is gone: no terminal can reach the group.
  const std::filesystem::path gone = dir_ / "acme-web";
  const std::string org = acme_with_group(gone);
  std::filesystem::remove(gone);
  auto owner = start();
  // No folder of an organization's group is mapped: the hook waits, and the step names its status.
  const std::string line = printed("hook", "command", "Acme");
  ASSERT_TRUE(line.ends_with(" shell status")) << line;

  const testing::ChildResult text = pasted(line);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("The terminal hook waits until a folder of an organization's group is mapped for "
                                   "terminals.\n"))
      << text.out;
  EXPECT_NE(text.out.find("\nAcme          Acme web  missing"), std::string::npos) << text.out;
  // This tool is no installed copy's: it tells so instead of a switch that would be refused.
  EXPECT_TRUE(text.out.ends_with("\nOnly the installed app changes terminal settings.\n")) << text.out;
  EXPECT_EQ(text.out.find("\":"), std::string::npos) << text.out;

  const json::Value status = answer(pasted(line + " --json"));
  std::string keys;
  for (const auto& member : status.members()) keys += member.key + " ";
  EXPECT_EQ(keys, "can_change choice codex_organizations files home hook map organizations unmapped ");
  EXPECT_EQ(json::write_value(*status.find("unmapped")),
            R"([{"organization":"Acme","group":"Acme web","reason":"missing","held_by":null}])");
  EXPECT_FALSE(status.find("can_change")->as_bool());
  EXPECT_EQ(status.find("home")->as_string(), home().string());

  // An isolated organization's groups stay out unless the person reveals them.
  ASSERT_EQ(run({"op", R"({"operation":"organization_isolate","id":")" + org + R"(","isolated":true})"}).exit_code, 0);
  EXPECT_EQ(json::write_value(*answer(pasted(line + " --json")).find("unmapped")), "[]");
  EXPECT_EQ(json::write_value(*answer(pasted(line + " --json --reveal-isolated")).find("unmapped")),
            R"([{"organization":"Acme","group":"Acme web","reason":"missing","held_by":null}])");
  stop(std::move(owner));
}

TEST_F(OnboardingLines, TheSeatLineAssignsAnAccountAsPrinted) {
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  const json::Value added = answer(run({"op", "-"}, testing::add_operation("Work", testing::kClaudeSignIn)));
  const std::string account = added.find("id")->as_string();
  const std::string org = acme_with_group(dir_ / "acme-web");
  auto owner = start();
  std::string line;
  const json::Value next = next_of("seat", "Acme");
  for (const json::Value& alternative : array_at(next, "alternatives")) {
    if (alternative.as_string().find(" org assign ") != std::string::npos) line = alternative.as_string();
  }
  const std::string placeholder = "<account id>";
  ASSERT_TRUE(line.ends_with(" org assign " + placeholder + " --also " + org)) << line;
  line.replace(line.find(placeholder), placeholder.size(), account);
  const testing::ChildResult assigned = pasted(line);
  ASSERT_EQ(assigned.exit_code, 0) << line << ": " << assigned.err;
  const json::Value listed = answer(run({"--json", "org", "list"}));
  EXPECT_EQ(json::write_value(*listed.find("accounts")->items().at(0).find("also")), "[\"" + org + "\"]");
  // Without a context to name, the words are refused as a usage error.
  const testing::ChildResult bare = run({"org", "assign", account});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Name the account's organizations, or one it also works for with --also."), std::string::npos)
      << bare.err;
  stop(std::move(owner));
}

TEST_F(OnboardingLines, TheOrganizationReadLineReadsTheHubThroughTheService) {
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  {
    auto storage = open_signin_store(data_folder());
    ASSERT_TRUE(storage.ok()) << storage.message();
    auto store = open_account_store(data_folder(), *storage);
    ASSERT_TRUE(store.ok()) << store.message();
    const std::string item = write_service_credential(**store, std::nullopt, "hub-refresh-0").value();
    HubLink link{item, hub_->base_url(), 1'600'000'000};
    link.checked_at = static_cast<int64_t>(std::time(nullptr));  // no background read is due
    ASSERT_TRUE(write_hub_connection(data_folder(), link).ok());
  }
  auto owner = start();
  // Connected, and the hub listed no organization yet: the step asks to read them again.
  const std::string line = printed("organization", "command");
  ASSERT_TRUE(line.ends_with(" org read")) << line;

  hub_->enqueue("POST", kTokenPath, FakeAnswer::json(200, R"({"access_token":"a1","refresh_token":"hub-refresh-1"})"));
  hub_->enqueue("GET", kOrganizationsPath,
                FakeAnswer::json(200, R"({"organizations":[{"orgId":"h1","name":"Acme"},{"orgId":"h2","name":"Beta"}]})"));
  const testing::ChildResult read = pasted(line);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(read.out.starts_with("Read 2 organizations from Kestrelmoor Hub.\nadded:")) << read.out;
  EXPECT_NE(read.out.find("added:      2\n"), std::string::npos) << read.out;
  const std::string listed = json::write_value(*answer(run({"--json", "org", "list"})).find("organizations"));
  EXPECT_NE(listed.find(R"("name":"Acme")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("name":"Beta")"), std::string::npos) << listed;

  // A hub that cannot be reached is told, and nothing changes.
  hub_->enqueue("POST", kTokenPath, FakeAnswer::json(503, "{}"));
  const json::Value unreachable = answer(pasted(line + " --json"));
  EXPECT_EQ(unreachable.find("state")->as_string(), "unreachable") << json::write_value(unreachable);
  hub_->enqueue("POST", kTokenPath, FakeAnswer::json(503, "{}"));
  const testing::ChildResult told = pasted(line);
  EXPECT_EQ(told.exit_code, 0) << told.err;
  EXPECT_TRUE(told.out.starts_with(
      "Kestrelmoor Hub could not be reached; read again later. The organizations are as they were.\n"))
      << told.out;
  EXPECT_EQ(json::write_value(*answer(run({"--json", "org", "list"})).find("organizations")), listed);

  ASSERT_EQ(run({"op", R"(["kestrelmoor_disconnect"])"}).exit_code, 0);
  const testing::ChildResult gone = pasted(line + " --json");
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "{\"ok\":false,\"error\":\"Kestrelmoor Hub is not connected.\"}\n");
  stop(std::move(owner));
}

}  // namespace
}  // namespace lanternwick
