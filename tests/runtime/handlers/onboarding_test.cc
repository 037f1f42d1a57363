// The onboarding answer built from gathered facts: the general steps, the organization steps with
// their seat, and the quoting of every proposed command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/handlers/onboarding.h"

namespace lanternwick {
namespace {

// What the window gathers: the service answered, nothing else known of the asker.
OnboardingFacts desktop_facts() {
  OnboardingFacts f;
  f.running = true;
  f.account_counts = {{"claude", 0}, {"codex", 0}};
  return f;
}

Organization organization(const std::string& id, const std::string& name, int64_t created_at = 0) {
  Organization o;
  o.id = id;
  o.name = name;
  o.created_at = created_at;
  return o;
}

const json::Value* step(const json::Value& answer, const std::string& id, size_t nth = 0) {
  for (const json::Value& s : answer.find("steps")->items()) {
    if (s.find("id")->as_string() == id && nth-- == 0) return &s;
  }
  return nullptr;
}
std::string state(const json::Value& answer, const std::string& id) { return step(answer, id)->find("state")->as_string(); }
std::string summary(const json::Value& answer, const std::string& id) {
  return step(answer, id)->find("summary")->as_string();
}

// Every command line a step proposes, wherever "next" holds it.
void collect_commands(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.as_string());
  if (value.is_array()) {
    for (const json::Value& item : value.items()) collect_commands(item, out);
  }
  if (value.is_object()) {
    for (const auto& m : value.members()) {
      if (m.key != "person" && m.key != "tool") collect_commands(m.value, out);
    }
  }
}

TEST(Onboarding, GeneralStepsForTheWindow) {
  const json::Value answer = build_onboarding_steps(desktop_facts());
  std::vector<std::string> ids;
  for (const json::Value& s : answer.find("steps")->items()) ids.push_back(s.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"owner", "accounts", "project", "mcp", "proving_call"}));
  EXPECT_EQ(state(answer, "owner"), "done");
  EXPECT_EQ(state(answer, "accounts"), "needs_person");
  EXPECT_EQ(json::write_value(*step(answer, "accounts")->find("next")->find("command")),
            R"("lanternwick login begin --provider claude")");
  EXPECT_EQ(state(answer, "project"), "optional");
  EXPECT_EQ(step(answer, "project")->find("next")->find("command")->as_string(),
            "lanternwick onboard --status --folder <absolute folder>");
  EXPECT_EQ(state(answer, "mcp"), "todo");
  EXPECT_EQ(step(answer, "mcp")->find("next")->find("command")->as_string(), "lanternwick onboard --status --host claude");
  EXPECT_EQ(state(answer, "proving_call"), "todo");
  EXPECT_FALSE(answer.find("complete")->as_bool());
  EXPECT_TRUE(answer.find("host")->is_null());
  EXPECT_TRUE(answer.find("folder")->is_null());

  OnboardingFacts f = desktop_facts();
  f.account_counts = {{"claude", 0}, {"codex", 3}};
  f.host = OnboardingHost::codex;
  f.folder = "/w/app";
  f.folder_group = json::Value::string("not a group");
  f.proof = json::Value::object();
  f.mcp_registrations = {{OnboardingHost::claude, true}, {OnboardingHost::codex, true}};
  const json::Value known = build_onboarding_steps(f);
  EXPECT_EQ(summary(known, "accounts"), "Saved accounts: codex 3.");
  EXPECT_EQ(summary(known, "project"), "/w/app belongs to the project \u201C-\u201D.");
  EXPECT_EQ(summary(known, "mcp"), "The lanternwick MCP server is registered with codex.");
  EXPECT_EQ(summary(known, "proving_call"), "A tool call was answered.");
  EXPECT_TRUE(known.find("complete")->as_bool());
  EXPECT_EQ(known.find("host")->as_string(), "codex");
}

TEST(Onboarding, OrganizationWithoutGroupOrAccountsNeedsThePerson) {
  OnboardingFacts f = desktop_facts();
  f.snapshot = Snapshot{};
  f.snapshot->organizations = {organization("o1", "Acme")};
  f.hook_status = json::Value::object({{"hook", json::Value::string("default_off")}, {"files", json::Value::array()}});
  const json::Value answer = build_onboarding_steps(f);
  EXPECT_EQ(summary(answer, "organization"), "Organizations on this computer: Acme.");
  const json::Value& group = *step(answer, "org_group");
  EXPECT_EQ(group.find("state")->as_string(), "needs_person");
  EXPECT_EQ(group.find("next")->find("command")->as_string(),
            "lanternwick settings import <settings file> --under <your code folder> --apply");
  EXPECT_EQ(json::write_value(*group.find("organization")), R"({"id":"o1","name":"Acme"})");
  const json::Value& seat = *step(answer, "seat");
  EXPECT_EQ(seat.find("state")->as_string(), "needs_person");
  EXPECT_EQ(seat.find("summary")->as_string(), "Acme's group comes first; then it gets a seat.");
  EXPECT_NE(seat.find("next")->find("person"), nullptr);
  EXPECT_EQ(step(answer, "hook")->find("terminals")->as_string(), "waiting");
  EXPECT_EQ(state(answer, "launch"), "optional");
  EXPECT_EQ(step(answer, "launch")->find("next")->find("command")->as_string(),
            "lanternwick launch --provider claude --mode managed --working-directory <a folder of the group>");
  EXPECT_FALSE(answer.find("complete")->as_bool());
}

TEST(Onboarding, SeatOfAGroupWhoseAccountMustSignInAgain) {
  OnboardingFacts f = desktop_facts();
  Snapshot s;
  s.organizations = {organization("o1", "Acme", 1), organization("o2", "Beta", 2)};
  Project group;
  group.pool = "team";
  group.name = "Team";
  group.folders = {"/w/my app"};
  group.organizations = {"o1"};
  s.projects = {group};
  Account a;
  a.id = "a1";
  a.label = "me@acme.dev";
  a.pool = "team";
  a.enabled = true;
  s.accounts = {a};
  s.memberships = {{"a1", "o1"}};
  f.snapshot = s;
  f.sign_in_required = {"a1"};
  f.session_contexts = {"org:o1"};
  f.hook_status = json::Value::object({{"hook", json::Value::string("on")}, {"files", json::Value::array()}});
  const json::Value answer = build_onboarding_steps(f);
  EXPECT_EQ(summary(answer, "organization"), "Organizations on this computer: Beta, Acme.");
  // Beta, the newer, comes first; Acme's steps follow.
  const json::Value& seat = *step(answer, "seat", 1);
  EXPECT_EQ(seat.find("organization")->find("id")->as_string(), "o1");
  EXPECT_EQ(seat.find("summary")->as_string(), "None of the accounts in \u201CTeam\u201D is signed in: 1 must sign in again.");
  EXPECT_EQ(json::write_value(*seat.find("ended")), "1");
  EXPECT_EQ(seat.find("next")->find("command")->as_string(), "lanternwick login begin --provider claude --pool team");
  EXPECT_EQ(seat.find("next")->find("alternatives")->items().front().as_string(), "lanternwick org assign <account id> --also o1");
  EXPECT_EQ(step(answer, "org_group", 1)->find("summary")->as_string(), "Acme's group is \u201CTeam\u201D.");
  const json::Value& hook = *step(answer, "hook", 1);
  EXPECT_EQ(hook.find("terminals")->as_string(), "pending");
  EXPECT_NE(hook.find("next")->find("turn_off"), nullptr);
  EXPECT_EQ(step(answer, "launch", 1)->find("state")->as_string(), "done");
  EXPECT_EQ(step(answer, "launch", 0)->find("next")->find("command")->as_string(),
            "lanternwick launch --provider claude --mode managed --working-directory <a folder of the group>");

  f.sign_in_required.clear();
  const json::Value seated = build_onboarding_steps(f);
  EXPECT_EQ(step(seated, "seat", 1)->find("state")->as_string(), "done");
}

TEST(Onboarding, EveryCommandStartsWithTheQuotedProgram) {
  OnboardingFacts f = desktop_facts();
  f.program = "/opt/Orvane Lanternwick/lanternwick";
  f.host = OnboardingHost::claude;
  f.folder = "/w/it's here";
  f.snapshot = Snapshot{};
  f.snapshot->organizations = {organization("o1", "Acme")};
  const json::Value answer = build_onboarding_steps(f);
  std::vector<std::string> commands;
  for (const json::Value& s : answer.find("steps")->items()) collect_commands(*s.find("next"), commands);
  ASSERT_GT(commands.size(), 5u);
  for (const std::string& c : commands) {
    const std::string program = "'/opt/Orvane Lanternwick/lanternwick' ";
    // The agents' own commands name the program as the server they start.
    if (c.starts_with("claude mcp add")) {
      EXPECT_EQ(c, "claude mcp add --scope user lanternwick -- " + program + "mcp");
    } else {
      EXPECT_TRUE(c.starts_with(program)) << c;
    }
  }
  EXPECT_EQ(step(answer, "project")->find("next")->find("command")->as_string(),
            "'/opt/Orvane Lanternwick/lanternwick' project move-root --folder '/w/it'\\''s here' --pool <group>");
  f.running = false;
  EXPECT_EQ(step(build_onboarding_steps(f), "owner")->find("next")->find("person")->as_string(),
            "Open Orvane Lanternwick (it stays in the system tray), or allow running "
            "`'/opt/Orvane Lanternwick/lanternwick' serve` in a separate terminal.");
  f.running = true;

  // Off the default data folder, the folder follows the program in every command.
  f.data_dir = "/srv/lw data";
  commands.clear();
  const json::Value elsewhere = build_onboarding_steps(f);
  for (const json::Value& s : elsewhere.find("steps")->items()) collect_commands(*s.find("next"), commands);
  EXPECT_NE(step(elsewhere, "accounts")->find("next")->find("person")->as_string().find(
                "the agent then runs `'/opt/Orvane Lanternwick/lanternwick' --data-dir '/srv/lw data' accounts capture`."),
            std::string::npos);
  for (const std::string& c : commands) {
    const std::string program = "'/opt/Orvane Lanternwick/lanternwick' --data-dir '/srv/lw data' ";
    if (c.starts_with("claude mcp add")) {
      EXPECT_EQ(c, "claude mcp add --scope user lanternwick -- " + program + "mcp");
    } else {
      EXPECT_TRUE(c.starts_with(program)) << c;
    }
  }
}

// An answer that lacks its list is as unread as no answer; a list of other things reads empty.
// Only an operation that did not answer makes its part degraded; an answer without its list
// names nothing.
TEST(Onboarding, OnlyAnswersNotGivenAreDegraded) {
  struct Case {
    const char* monitor;
    const char* sessions;
    std::vector<std::string> degraded;
  };
  const Case cases[] = {
      {R"({"sign_in_required":[],"in_cli":[]})", R"({"sessions":[]})", {}},
      {R"({"in_cli":[]})", R"({"sessions":[]})", {}},
      {R"({"sign_in_required":"a1"})", R"({"sessions":[]})", {}},
      {R"({"sign_in_required":[]})", "{}", {}},
      {R"({"sign_in_required":[7]})", R"({"sessions":[{"pid":1}]})", {}},
  };
  for (const Case& c : cases) {
    OnboardingFacts f = desktop_facts();
    read_organization_facts(f, json::read_strict(c.monitor).value(), json::read_strict(c.sessions).value());
    EXPECT_EQ(f.degraded, c.degraded) << c.monitor << " " << c.sessions;
    EXPECT_TRUE(f.sign_in_required.empty());
    EXPECT_TRUE(f.session_contexts.empty());
  }
  OnboardingFacts unanswered = desktop_facts();
  read_organization_facts(unanswered, std::nullopt, std::nullopt);
  EXPECT_EQ(unanswered.degraded, (std::vector<std::string>{"sign_ins", "sessions"}));
}

}  // namespace
}  // namespace lanternwick
