// The other machine's status summary and the check of the seats lent there, over a stand-in
// runner that answers each of the three commands from a table.
#include "core/remote/remote_check.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/remote/remote_usage_refresh.h"

namespace lanternwick {
namespace {

const RemoteTool kTool{"/opt/lw", std::nullopt};

struct There {
  std::map<std::string, Result<std::string>> answers;  // by the command's third word
  std::vector<std::string> asked;
  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      auto words = split_remote_command_line(args.at(2));
      asked.push_back(words->at(2));
      auto found = answers.find(words->at(2));
      return found == answers.end() ? Result<std::string>(Error{"ssh failed."}) : found->second;
    };
  }
};

TEST(RemoteCheck, SummaryTakesFixedMembersOfEachRecord) {
  There there;
  there.answers.emplace("accounts", std::string(R"([{"id":"r1","label":"L","provider":"claude","pool":"p","enabled":true,)"
                                                R"("elsewhere":false,"location":"x","assigned_to":null,"usage":{"used_percent":40},)"
                                                R"("usage_health":{"status":"ok"},"secret":"s"},)"
                                                R"({"id":"r2","usage_health":"bad"},7])"));
  there.answers.emplace("project", std::string(R"({"projects":[{"pool":"p","name":"P","organization_name":"O",)"
                                               R"("accounts":["a","b"],"folders":"/x"}]})"));
  there.answers.emplace("org", std::string(R"([{"id":"o"}])"));
  auto summary = remote_check_command("peer", kTool, there.runner());
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(json::write_value(*summary),
            R"({"accounts":[{"assigned_to":null,"elsewhere":false,"enabled":true,"id":"r1","label":"L","location":"x",)"
            R"("pool":"p","provider":"claude","usage_status":"ok","used_percent":40},)"
            R"({"assigned_to":null,"elsewhere":null,"enabled":null,"id":"r2","label":null,"location":null,"pool":null,)"
            R"("provider":null,"usage_status":null,"used_percent":null},)"
            R"({"assigned_to":null,"elsewhere":null,"enabled":null,"id":null,"label":null,"location":null,"pool":null,)"
            R"("provider":null,"usage_status":null,"used_percent":null}],)"
            R"("groups":[{"accounts":2,"folders":0,"name":"P","organization":"O","pool":"p"}],)"
            R"("kestrelmoor":{"connected":null},"organizations":[],"target":"peer"})");

  there.answers.insert_or_assign("accounts", std::string(R"({"accounts":{"id":"r1"}})"));
  there.answers.insert_or_assign("org", std::string(R"({"organizations":[{"id":"o","name":"N","kestrelmoor":true,"x":1}],)"
                                                    R"("kestrelmoor":{"connected":true}})"));
  summary = remote_check_command("peer", kTool, there.runner());
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(json::write_value(*summary->find("accounts")), "[]");
  EXPECT_EQ(json::write_value(*summary->find("organizations")), R"([{"id":"o","kestrelmoor":true,"name":"N"}])");
  EXPECT_EQ(json::write_value(*summary->find("kestrelmoor")), R"({"connected":true})");
}

TEST(RemoteCheck, FirstFailureEndsTheReadAndBadNamesRunNothing) {
  const struct {
    const char* name;
    Result<std::string> projects;
  } cases[] = {{"a refusal", Error{R"({"ok":false,"error":"No."})"}}, {"not json", std::string("hello")}};
  for (const auto& c : cases) {
    There there;
    there.answers.emplace("accounts", std::string("[]"));
    there.answers.emplace("project", c.projects);
    there.answers.emplace("org", std::string("{}"));
    auto summary = remote_check_command("peer", kTool, there.runner());
    ASSERT_FALSE(summary.ok()) << c.name;
    EXPECT_EQ(summary.message(), kRemoteNoAnswer);
    EXPECT_EQ(there.asked, (std::vector<std::string>{"accounts", "project"})) << c.name;
  }
  There there;
  EXPECT_EQ(remote_check_command("-oProxyCommand=touch /tmp/x", kTool, there.runner()).message(),
            "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.");
  EXPECT_FALSE(remote_check_command("peer", RemoteTool{"/opt/l'w", std::nullopt}, there.runner()).ok());
  EXPECT_TRUE(there.asked.empty());
}

Seat seat(std::string event, std::string account, std::string machine, std::optional<std::string> remote = {}) {
  Seat s;
  s.event = std::move(event);
  s.account = std::move(account);
  s.machine = std::move(machine);
  s.remote_account = std::move(remote);
  return s;
}

Account account(std::string id, bool enabled, std::optional<std::string> account_id = {},
                std::optional<std::string> organization = {}) {
  Account a;
  a.id = id;
  a.label = "label-" + id;
  a.enabled = enabled;
  if (account_id) a.external_identity = ExternalIdentity{account_id, organization, std::nullopt};
  return a;
}

TEST(RemoteCheck, FindingsOfLentSeats) {
  Snapshot snapshot;
  snapshot.accounts = {account("a", true),  account("b", false), account("c", false), account("d", false),
                       account("e", false), account("f", true, "acct-f"), account("g", true, "acct-g", "org-1"),
                       account("h", false)};
  snapshot.elsewhere = {{"b", 1}, {"c", 1}, {"h", 1}, {"e", 1}};
  snapshot.locations = {{"e", "peer"}};
  const std::vector<Seat> seats = {
      seat("granted", "a", "peer", "ra"),      // switched on here: not marked; fine there
      seat("granted", "b", "peer", "rb"),      // off there
      seat("granted", "c", "peer", "rc"),      // refused there
      seat("granted", "d", "peer"),            // no id recorded
      seat("granted", "x", "peer", "rx"),      // unknown here, missing there
      seat("granted", "z", "peer", "rz"),      // later recalled: no grant
      seat("recalled", "z", "peer"),
      seat("granted", "y", "peer", "ry"),      // later granted elsewhere: no grant here
      seat("granted", "y", "other", "ry"),
  };
  There there;
  there.answers.emplace("accounts", std::string(
      R"([{"id":"ra","enabled":true,"elsewhere":false},{"id":"rb","elsewhere":false},)"
      R"({"id":"rc","enabled":true,"usage_health":{"status":"failed"}},{"id":"rd","enabled":true},)"
      R"({"id":"t1","enabled":true,"provider":"claude","external_identity":{"account_id":"acct-f","organization_id":"any"}},)"
      R"({"id":"t2","enabled":true,"provider":"claude","external_identity":{"account_id":"acct-g","organization_id":"org-2"}},)"
      R"({"id":"t3","enabled":true,"provider":"codex","external_identity":{"account_id":"acct-f"}},)"
      R"({"id":"t4","provider":"claude","external_identity":{"account_id":"acct-f"}}])"));
  there.answers.emplace("project", std::string("[]"));
  there.answers.emplace("org", std::string("{}"));
  auto checked = remote_check_findings(snapshot, seats, "peer", kTool, there.runner());
  ASSERT_TRUE(checked.ok()) << checked.message();
  EXPECT_EQ(json::write_value(*checked),
            R"({"counts":{"held_twice":1,"missing_there":2,"no_record":1,"not_marked_here":1,"off_there":1,"refused_there":1},)"
            R"("findings":[{"account":"a","kind":"not_marked_here","label":"label-a","remote_account":null},)"
            R"({"account":"b","kind":"off_there","label":"label-b","remote_account":"rb"},)"
            R"({"account":"c","kind":"refused_there","label":"label-c","remote_account":"rc"},)"
            R"({"account":"d","kind":"missing_there","label":"label-d","remote_account":null},)"
            R"({"account":"x","kind":"missing_there","label":null,"remote_account":null},)"
            R"({"account":"f","kind":"held_twice","label":"label-f","remote_account":"t1"},)"
            R"({"account":"h","kind":"no_record","label":"label-h","remote_account":null}],)"
            R"("moved_there":5,"target":"peer"})");

  auto none = remote_check_findings(Snapshot{}, {}, "peer", kTool, there.runner());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::write_value(*none), R"({"counts":{},"findings":[],"moved_there":0,"target":"peer"})");
}

}  // namespace
}  // namespace lanternwick
